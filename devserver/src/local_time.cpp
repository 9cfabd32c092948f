/*
 * Formats instants as local or UTC text and turns filter input into the same fixed-width local
 * form. Every number is zero-padded and runs from year to second, which lets plain string
 * comparison order the times. Filter text is checked by position, then by calendar and clock
 * ranges, and is written out anew.
 */
#include "local_time.h"

#include <chrono>
#include <cstdio>

namespace devserver {

namespace {

std::string format_tm(const std::tm& tm, const char* format) {
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Reads exactly `count` digits at a fixed place; signs, blanks and text that is too short fail.
// "2024-03-05" at 5 with count 2 gives 3.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string format_local(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return format_tm(tm, "%Y-%m-%dT%H:%M:%S");
}

std::string local_now() { return format_local(std::time(nullptr)); }

std::string local_today_start() { return local_now().substr(0, 10) + "T00:00:00"; }

std::string format_utc(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return format_tm(tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<std::string> parse_local_filter(std::string_view text, bool end_of_day) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length test must come before text[4] and text[7] are read.
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d)) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // The calendar type knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29
    // passes.
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    if (text.size() == 10) {
        h = end_of_day ? 23 : 0;
        mi = end_of_day ? 59 : 0;
        s = end_of_day ? 59 : 0;
    } else {
        if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
        if (!digits(text, 11, 2, h) || text.size() < 16 || text[13] != ':' ||
            !digits(text, 14, 2, mi)) {
            return std::nullopt;
        }
        if (text.size() == 16) {
            // A bound given to the minute covers that whole minute: 10:30 as an end becomes
            // 10:30:59. Given seconds are kept as they are.
            s = end_of_day ? 59 : 0;
        } else if (text.size() != 19 || text[16] != ':' || !digits(text, 17, 2, s)) {
            return std::nullopt;
        }
        if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    }
    char buf[48];
    // Writes the T even if the input had a blank, since a blank sorts before it and would upset
    // text comparison with stored times.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
    return std::string(buf);
}

std::string hour_minute(const std::string& local_iso) {
    return local_iso.size() >= 16 ? local_iso.substr(11, 5) : local_iso;
}

}  // namespace devserver
