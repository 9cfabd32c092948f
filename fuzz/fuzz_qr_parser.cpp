// try_parse_user_id on any text: an id it reads is a run of digits right after the marker.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "scanner/qr_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto id = scanner::try_parse_user_id(text);
    if (!id) return 0;
    if (*id < 0) std::abort();
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("usertbs/verifydata/" + std::to_string(*id)) == std::string::npos &&
        lower.find("usertbs/verifydata/0") == std::string::npos)
        std::abort();
    return 0;
}
