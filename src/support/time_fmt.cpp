/*
 * Reads the system clock or takes an instant, splits it into calendar fields and prints them. The
 * two helpers hide the platforms' differing argument order and fill a caller-owned struct, not the
 * C library's shared one.
 */
#include "support/time_fmt.h"

#include <cstdio>
#include <ctime>

namespace support {
namespace {

std::tm local_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::tm utc_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace

std::string format_local_now(const char* format) {
    const std::tm tm = local_tm(std::time(nullptr));
    char buf[128];
    // strftime returns 0 when the result does not fit in the buffer, which gives an empty string
    // here.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_iso_now() { return format_local_now("%Y-%m-%dT%H:%M:%S"); }

std::string utc_iso_offset(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(t.time_since_epoch());
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = since_epoch - secs;
    // The cast to seconds truncates toward zero, so instants before 1970 leave a negative
    // fraction. For -0.25 s, 0 s and -250000 µs become -1 s and 750000 µs, printed as
    // 23:59:59.750000 of the day before.
    if (micros.count() < 0) {
        secs -= seconds(1);
        micros += seconds(1);
    }
    const std::tm tm = utc_tm(static_cast<std::time_t>(secs.count()));
    char buf[64];
    if (micros.count() == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<long long>(micros.count()));
    }
    return buf;
}

}  // namespace support
