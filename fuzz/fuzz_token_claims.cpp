// The token-claims reader. The first byte chooses the token's form: the input as it is,
// or its remaining bytes as the claims segment of a token (base64url without padding),
// which puts the JSON reading behind the base64 step within the fuzzer's reach.

#include <chrono>
#include <string>

#include "fuzz_support.h"
#include "storage/storage.h"

namespace {

std::string base64url(const std::uint8_t* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                kAlphabet[v & 63]};
    }
    if (size - i == 1) {
        const std::uint32_t v = data[i] << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63]};
    } else if (size - i == 2) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_private_app_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string token =
        data[0] % 2 == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                         : "eyJhbGciOiJIUzI1NiJ9." + base64url(data + 1, size - 1) + ".c2ln";
    storage::try_read_exp_from_jwt(token);

    // The same claims as the expiry of a session record without expires_at.
    const storage::Json session = {{"token", token}};
    const auto now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15);
    storage::needs_refresh(session, now);
    return 0;
}
