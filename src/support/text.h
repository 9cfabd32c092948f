#pragma once
// Small text and JSON-value rules shared by the units that read server answers and files.

#include <string_view>

#include <nlohmann/json.hpp>

namespace support {

// `s` without surrounding ASCII white space (blank, tab, line breaks, form feed, vertical tab).
inline std::string_view trim(std::string_view s) {
    constexpr std::string_view spaces = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(spaces);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(spaces);
    return s.substr(b, e - b + 1);
}

// Null, false, 0 and empty text, list or object all count as "not given".
inline bool is_blank_value(const nlohmann::ordered_json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return v.empty();
}

}  // namespace support
