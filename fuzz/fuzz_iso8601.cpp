// The ISO 8601 reader: any text read as a date and time is within its fields' ranges and
// converts and formats without fault.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = support::parse_iso8601(text);
    if (!value) return 0;
    const auto& v = *value;
    if (v.year < 1 || v.year > 9999 || v.month < 1 || v.month > 12 || v.day < 1 || v.day > 31 ||
        v.hour < 0 || v.hour > 23 || v.minute < 0 || v.minute > 59 || v.second < 0 ||
        v.second > 59 || v.microsecond < 0 || v.microsecond > 999999)
        std::abort();
    if (v.offset_seconds && (*v.offset_seconds < -86400 || *v.offset_seconds > 86400)) std::abort();
    support::to_unix_seconds(v);
    if (support::format_dmy_hm(v).size() != 16) std::abort();
    return 0;
}
