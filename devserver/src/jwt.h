#pragma once
// HS256 JSON Web Tokens: the signing key lives in the data directory, created on first
// start with owner-only access; nothing secret is built into the program.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace devserver {

enum class TokenStatus { Valid, Malformed, BadSignature, Expired };

struct TokenCheck {
    TokenStatus status = TokenStatus::Malformed;
    nlohmann::json claims;  // the payload, when the signature holds
};

class TokenSigner {
public:
    explicit TokenSigner(std::vector<unsigned char> key);

    // Reads the key file, or creates it (32 random bytes, mode 0600) when absent.
    static TokenSigner from_key_file(const std::filesystem::path& path);

    std::string sign(const nlohmann::json& claims) const;
    // Expired means `exp` is missing, not a whole number, or not after `now`.
    TokenCheck verify(std::string_view token, std::int64_t now) const;

private:
    std::string _mac(std::string_view signing_input) const;

    std::vector<unsigned char> key_;
};

std::string base64url_encode(std::string_view bytes);
// Unpadded base64url only; anything else is refused.
bool base64url_decode(std::string_view text, std::string& out);

}  // namespace devserver
