/*
 * Turns loosely typed JSON members into text or 64-bit whole numbers without throwing on a wrong
 * type. member finds the value, and text_form or whole_number converts it; whole_number hands
 * strings to parse_whole_text, so quoted and plain numbers obey the same range.
 */
#include "support/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "support/text.h"

namespace support {

const Json& member(const Json& object, std::string_view key) {
    // One shared null serves every miss, so look-ups can be nested: a missing outer member is not
    // an object and yields null again. A found member is a reference into object and lives no
    // longer than it.
    static const Json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::int64_t> parse_whole_text(std::string_view text) {
    std::string_view s = trim(text);
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a minus but no plus.
    if (s.front() == '+') s = digits;
    std::int64_t n = 0;
    // The digits are already checked, so what can still fail here is the range:
    // 9223372036854775808 gives nothing.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

std::optional<std::int64_t> whole_number(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        // The JSON parser stores non-negative integers as unsigned, so ordinary counts and ids
        // arrive here; the test stops values that would turn negative in the cast.
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            // 2^63 itself is out of range; every double below it converts exactly.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(d);
        }
        case Json::value_t::string:
            return parse_whole_text(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

}  // namespace support
