/*
 * Reads ISO 8601 text into IsoDateTime and turns such values into Unix seconds or display text.
 * parse_iso8601 makes one pass from left to right: a Reader keeps the position, and read_date,
 * read_time and read_offset advance it in that order. A false from one of them, or text left over
 * at the end, makes the result empty, so a half-filled value is not returned. parse_iso8601_z
 * rewrites its text, then takes the same pass.
 */
#include "support/iso8601.h"

#include <cstdio>

namespace support {
namespace {

class Reader {
public:
    explicit Reader(std::string_view s) : _s(s) {}

    bool done() const { return _pos == _s.size(); }
    char peek() const { return done() ? '\0' : _s[_pos]; }
    // peek gives '\0' at the end as well as for a real NUL character; the done test keeps
    // accept('\0') from stepping past the end.
    bool accept(char c) {
        if (peek() != c || done()) return false;
        ++_pos;
        return true;
    }
    // Exactly `n` ASCII digits.
    std::optional<int> digits(int n) {
        // The length is tested first and _pos moves after the loop, so a failed call leaves the
        // position where it was.
        if (_pos + static_cast<std::size_t>(n) > _s.size()) return std::nullopt;
        int v = 0;
        for (int i = 0; i < n; ++i) {
            const char c = _s[_pos + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        _pos += static_cast<std::size_t>(n);
        return v;
    }
    bool at_digit() const { return peek() >= '0' && peek() <= '9'; }

private:
    std::string_view _s;
    std::size_t _pos = 0;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, since it indexes the table; read_date tests the month earlier in the same
// condition.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool read_date(Reader& r, IsoDateTime& out) {
    auto y = r.digits(4);
    if (!y) return false;
    // The first dash settles the form: with it the second dash is required, without it none may
    // follow, so 2024-0131 and 202401-31 both fail.
    const bool extended = r.accept('-');
    auto m = r.digits(2);
    if (!m) return false;
    if (extended && !r.accept('-')) return false;
    auto d = r.digits(2);
    if (!d) return false;
    if (*y < 1 || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return false;
    out.year = *y;
    out.month = *m;
    out.day = *d;
    return true;
}

bool read_fraction(Reader& r, IsoDateTime& out) {
    if (!r.accept('.') && !r.accept(',')) return true;
    int count = 0;
    int micro = 0;
    while (r.at_digit()) {
        const int digit = r.peek() - '0';
        r.digits(1);
        // Digits past the sixth are counted but dropped, so the value is cut, not rounded:
        // .1234567 gives 123456.
        if (count < 6) micro = micro * 10 + digit;
        ++count;
    }
    if (count == 0 || count > 9) return false;
    // Scales a short fraction to millionths: .5 has count 1, so 5 is multiplied by ten five times,
    // giving 500000.
    for (int i = count; i < 6; ++i) micro *= 10;
    out.microsecond = micro;
    return true;
}

bool read_time(Reader& r, IsoDateTime& out) {
    auto h = r.digits(2);
    if (!h || *h > 23) return false;
    out.hour = *h;
    if (!r.at_digit() && r.peek() != ':') return true;
    const bool extended = r.accept(':');
    auto m = r.digits(2);
    if (!m || *m > 59) return false;
    out.minute = *m;
    // Seconds must keep the form of the minutes: 12:3045 stops after the 30, and read_offset then
    // rejects the 4.
    if (extended ? !r.accept(':') : !r.at_digit()) return true;
    auto s = r.digits(2);
    if (!s || *s > 59) return false;
    out.second = *s;
    return read_fraction(r, out);
}

bool read_offset(Reader& r, IsoDateTime& out) {
    if (r.done()) return true;
    if (r.accept('Z') || r.accept('z')) {
        out.offset_seconds = 0;
        return true;
    }
    int sign = 0;
    if (r.accept('+'))
        sign = 1;
    else if (r.accept('-'))
        sign = -1;
    else
        return false;
    auto h = r.digits(2);
    if (!h || *h > 23) return false;
    int m = 0;
    if (!r.done()) {
        r.accept(':');
        auto mm = r.digits(2);
        if (!mm || *mm > 59) return false;
        m = *mm;
    }
    out.offset_seconds = sign * (*h * 3600 + m * 60);
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy =
        (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<IsoDateTime> parse_iso8601(std::string_view text) {
    Reader r(text);
    IsoDateTime out;
    if (!read_date(r, out)) return std::nullopt;
    if (r.done()) return out;
    if (!r.accept('T') && !r.accept('t') && !r.accept(' ')) return std::nullopt;
    if (!read_time(r, out)) return std::nullopt;
    if (!read_offset(r, out)) return std::nullopt;
    if (!r.done()) return std::nullopt;
    return out;
}

std::int64_t to_unix_seconds(const IsoDateTime& v) {
    const std::int64_t days = days_from_civil(v.year, v.month, v.day);
    // The offset is subtracted because local time east of UTC runs ahead: 1970-01-01 01:00 at
    // +01:00 gives 3600 - 3600 = 0. Microseconds are not counted.
    return days * 86400 + std::int64_t{v.hour} * 3600 + std::int64_t{v.minute} * 60 + v.second -
           v.offset_seconds.value_or(0);
}

std::string format_dmy_hm(const IsoDateTime& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", v.day, v.month, v.year, v.hour,
                  v.minute);
    return buf;
}

std::optional<IsoDateTime> parse_iso8601_z(std::string_view text) {
    std::string iso;
    iso.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == 'Z')
            iso += "+00:00";
        else
            iso += c;
    }
    return parse_iso8601(iso);
}

}  // namespace support
