#pragma once
// Local and UTC clock readings written as text.

#include <chrono>
#include <string>

namespace support {

// The current local time through strftime `format` (for example "%Y%m%d_%H%M%S").
std::string format_local_now(const char* format);

// The current local time as ISO 8601 to the second, without offset: 2020-03-05T14:07:09.
std::string local_iso_now();

// A UTC instant as YYYY-MM-DDTHH:MM:SS.ffffff+00:00, the fraction and its point left out
// when the microseconds are zero.
std::string utc_iso_offset(std::chrono::system_clock::time_point t);

}  // namespace support
