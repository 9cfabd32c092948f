/*
 * Signs claims into three-part tokens and checks such tokens again with the same key. The key is
 * read from its file, made first if absent, and then stays fixed in the signer. Signing and
 * checking share one MAC helper, which works on the encoded text of the first two parts. Checking
 * goes from shape to header to signature to expiry and stops at the first failure, so claims reach
 * the caller only from a token that passed all of them.
 */
#include "jwt.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "files.h"

namespace devserver {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr int B64_VARIANT = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    // The encoded length counts a closing NUL: 32 bytes need 43 characters, so the buffer gets 44
    // and the resize below drops the last.
    std::string out(sodium_base64_encoded_len(bytes.size(), B64_VARIANT), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), B64_VARIANT);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
    out.assign(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so the end must also be compared with the end of the text. On failure `out` holds
    // no usable result.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, B64_VARIANT) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    out.resize(len);
    return true;
}

TokenSigner::TokenSigner(std::vector<unsigned char> key) : key_(std::move(key)) {
    // Tests the member, because the parameter has been moved from by now.
    if (key_.size() < KEY_BYTES) throw std::runtime_error("token signing key is too short");
}

TokenSigner TokenSigner::from_key_file(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) {
        std::vector<unsigned char> key(KEY_BYTES);
        randombytes_buf(key.data(), key.size());
        write_file_atomic(path,
                          std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
    // A key made just now is read back too, so new and old files go through the same length check.
    const std::string raw = read_file(path);
    if (raw.size() < KEY_BYTES) {
        throw std::runtime_error(path.string() +
                                 " is not a signing key (delete it to make a new one)");
    }
    return TokenSigner(std::vector<unsigned char>(raw.begin(), raw.end()));
}

std::string TokenSigner::_mac(std::string_view signing_input) const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
              md, &md_len)) {
        throw std::runtime_error("HMAC failed");
    }
    return std::string(reinterpret_cast<const char*>(md), md_len);
}

// The MAC covers the encoded header, the dot and the encoded claims exactly as they are sent.
std::string TokenSigner::sign(const nlohmann::json& claims) const {
    const std::string input =
        base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(claims.dump());
    return input + "." + base64url_encode(_mac(input));
}

TokenCheck TokenSigner::verify(std::string_view token, std::int64_t now) const {
    TokenCheck check;
    const std::size_t dot1 = token.find('.');
    // With no first dot the search ends here; "a.b.c" gives dots at 1 and 3, and a third dot is
    // refused below.
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return check;
    }
    std::string header_raw, payload_raw, signature;
    if (!base64url_decode(token.substr(0, dot1), header_raw) ||
        !base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1), payload_raw) ||
        !base64url_decode(token.substr(dot2 + 1), signature)) {
        return check;
    }
    const auto header = nlohmann::json::parse(header_raw, nullptr, false);
    // Only HS256 is ever accepted, whatever the token claims, so "none" or a public-key
    // algorithm cannot be used to pass an unsigned or self-signed token.
    if (!header.is_object() || header.value("alg", "") != "HS256") return check;
    // Computed over the text as received, not over re-serialised JSON, so key order and spacing
    // cannot change the result.
    const std::string expected = _mac(token.substr(0, dot2));
    // Sizes are compared first because CRYPTO_memcmp reads the same count from both; its running
    // time does not depend on where they differ.
    if (signature.size() != expected.size() ||
        CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
        check.status = TokenStatus::BadSignature;
        return check;
    }
    // Parsed only after the signature holds. Bad JSON gives a discarded value, which is no object,
    // and so the status stays Malformed.
    auto payload = nlohmann::json::parse(payload_raw, nullptr, false);
    if (!payload.is_object()) return check;
    const auto exp = payload.find("exp");
    if (exp == payload.end() || !exp->is_number_integer() || exp->get<std::int64_t>() <= now) {
        check.status = TokenStatus::Expired;
        return check;
    }
    check.status = TokenStatus::Valid;
    check.claims = std::move(payload);
    return check;
}

}  // namespace devserver
