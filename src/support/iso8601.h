#pragma once
// The one ISO 8601 reader of the station: session expiries, server times in the records
// panel and the exports.
//
// Accepted: a date (YYYY-MM-DD or YYYYMMDD), optionally followed by "T", "t" or a blank
// and a time: HH, HH:MM, HH:MM:SS or the basic HHMM, HHMMSS, each with an optional
// fraction of a second ("." or "," and 1 to 9 digits) after the seconds; then an
// optional offset "Z", ±HH, ±HH:MM or ±HHMM. Fields are range-checked (hour 0-23,
// day within its month). Anything else reads as nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct IsoDateTime {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    // Offset from UTC in seconds, when the text carries one.
    std::optional<int> offset_seconds;
};

std::optional<IsoDateTime> parse_iso8601(std::string_view text);
// As parse_iso8601, with every "Z" in the text first read as "+00:00": the one reading
// of the times the server and the session file hold.
std::optional<IsoDateTime> parse_iso8601_z(std::string_view text);

// Seconds since the Unix epoch; a value without offset is taken as UTC.
std::int64_t to_unix_seconds(const IsoDateTime& value);

// "%d/%m/%Y %H:%M" of the value's own fields (no time-zone conversion).
std::string format_dmy_hm(const IsoDateTime& value);

}  // namespace support
