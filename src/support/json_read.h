#pragma once
// Reading members of JSON values that come from the server or from files: the one form
// of a member as text and of a member as a whole number. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_file.h"

namespace support {

// `object[key]`, or null when `object` is not an object or lacks the member.
const Json& member(const Json& object, std::string_view key);

// A value as text: strings as they are, null as "", anything else as its compact JSON
// form, with bytes that are not UTF-8 shown as U+FFFD (never an exception).
std::string text_form(const Json& value);

// A text of optional blanks, one optional sign and decimal digits, within 64 bits.
std::optional<std::int64_t> parse_whole_text(std::string_view text);

// A number cut toward zero, or a text holding a whole number (as above); nothing for
// anything else (booleans included) or a value outside 64 bits.
std::optional<std::int64_t> whole_number(const Json& value);

}  // namespace support
