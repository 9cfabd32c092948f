#pragma once
// RapidJSON values and the station's nlohmann values, converted both ways. The one
// place that includes RapidJSON, so every unit parses with the same settings. Pure
// functions; any thread.

// Every x86-64 processor has SSE2; RapidJSON then skips a file's indentation in blocks.
#if defined(__SSE2__) || defined(_M_X64)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/document.h>

#include <string_view>

#include "support/json_file.h"

namespace support {

using RjAllocator = rapidjson::Document::AllocatorType;

// A string for a file. Files hold UTF-8 alone, so bad bytes are replaced by U+FFFD the
// way every other file the station writes replaces them.
rapidjson::Value rj_text(std::string_view s, RjAllocator& a);

// Member order is kept. A number with no JSON form (infinity, NaN) becomes null, since
// it would make the whole file unreadable; binary and discarded values become null too.
rapidjson::Value to_rj(const Json& j, RjAllocator& a);

// Numbers come back as the same kinds nlohmann's own parser gives for the same text.
Json from_rj(const rapidjson::Value& v);

}  // namespace support
