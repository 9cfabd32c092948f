#pragma once
// Times of attendance records are the institution's local wall-clock time, stored and
// sent as YYYY-MM-DDTHH:MM:SS without offset; text order is time order.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

std::string format_local(std::time_t t);
std::string local_now();
// Local midnight that began the current day.
std::string local_today_start();

// The instant as UTC, YYYY-MM-DDTHH:MM:SSZ.
std::string format_utc(std::time_t t);

// A local date-time filter value: YYYY-MM-DDTHH:MM:SS, YYYY-MM-DDTHH:MM (a blank may
// stand for the T) or a date alone, which means the day's first second or, with
// `end_of_day`, its last. Offsets and fractions are refused, as are impossible dates.
std::optional<std::string> parse_local_filter(std::string_view text, bool end_of_day);

// "HH:MM" of a stored local time.
std::string hour_minute(const std::string& local_iso);

}  // namespace devserver
