/*
 * Turns a RapidJSON tree into indented JSON text, two spaces a level, with the platform's line
 * ending. A recursive walk appends each piece to one output buffer, which keeps its spare room
 * past the text and is cut to length at the end. Strings take a quick path when nothing in them
 * needs escaping, checked eight bytes at a time, and a run-by-run path otherwise. Bytes of 0x80
 * and above go out as they are, so the text is UTF-8 only if the strings in the tree are.
 */
#include "support/rj_file_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace rj = rapidjson;

namespace support {
namespace {

#ifdef _WIN32
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

// Indexed by unsigned byte value, so callers must cast from char first: a negative char would
// index outside the table.
constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// True when one of the eight bytes of `x` is below 0x20, a quote or a backslash.
bool word_needs_escape(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Taking 0x20 from a smaller byte sets its high bit: 0x0A becomes 0xEA. The `& ~x` drops bytes
    // that had the high bit already, such as 0xC3 in UTF-8 text. A borrow can spill into the next
    // byte only from a byte that matches anyway, so the answer for the whole word stays exact.
    const std::uint64_t below = (x - ones * 0x20) & ~x;
    // XOR turns a matching byte into zero, and zero minus one sets the high bit, so the same
    // subtraction finds quotes and backslashes.
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t b = x ^ (ones * '\\');
    return ((below | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs) != 0;
}

// The file text under construction: a plain growing buffer, since the store is many
// megabytes and std::string's per-character bookkeeping shows in every write.
class Out {
public:
    Out(std::string buffer, std::size_t capacity) : _buf(std::move(buffer)) {
        // A reused buffer that is already large enough keeps its size, so nothing is zeroed again.
        // With capacity 0 the buffer is left as it came and room() grows it on demand.
        if (_buf.size() < capacity) _buf.resize(std::max<std::size_t>(capacity, 4096));
    }

    std::string_view view() const { return {_buf.data(), _len}; }
    std::string take() && {
        _buf.resize(_len);
        return std::move(_buf);
    }

    // Room for `n` more bytes; write them through the pointer, then commit().
    char* room(std::size_t n) {
        // The returned pointer holds only until the next call that may grow the buffer. With 4090
        // bytes used of 4096, asking for 10 doubles the buffer to 8192; a request beyond the
        // doubled size gets exactly what it needs.
        if (_len + n > _buf.size()) _buf.resize(std::max(_buf.size() * 2, _len + n));
        return _buf.data() + _len;
    }
    void commit(std::size_t n) { _len += n; }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        _len += s.size();
    }
    void put(char c) {
        *room(1) = c;
        ++_len;
    }
    // A line break and the indentation of `depth` levels.
    void line(int depth) {
        // At depth 2 this is the line ending plus four spaces: 5 bytes with "\n", 6 with "\r\n".
        const std::size_t n = kNewline.size() + static_cast<std::size_t>(depth) * 2;
        char* p = room(n);
        // The store nests four levels deep; one copy of a ready-made line start is
        // cheaper than two calls per line.
        static constexpr std::string_view kLineStart = [] {
            if constexpr (kNewline.size() == 2)
                return std::string_view("\r\n                ");
            else
                return std::string_view("\n                ");
        }();
        if (n <= kLineStart.size()) {
            std::memcpy(p, kLineStart.data(), n);
        } else {
            std::memcpy(p, kNewline.data(), kNewline.size());
            std::memset(p + kNewline.size(), ' ', n - kNewline.size());
        }
        _len += n;
    }

private:
    // Grown by doubling and filled through room(); only the first _len bytes are text.
    std::string _buf;
    std::size_t _len = 0;
};

void put_escaped(Out& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Almost no string needs an escape: find the first byte that does eight at a time.
    std::size_t start = 0;
    // Stops at the first word holding a byte to escape, or with fewer than eight bytes left. The
    // byte loop after it finds the exact position or finishes the tail.
    for (std::uint64_t w = 0; start + 8 <= s.size(); start += 8) {
        std::memcpy(&w, s.data() + start, 8);
        if (word_needs_escape(w)) break;
    }
    while (start < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[start])]) ++start;
    if (start == s.size()) {
        char* p = out.room(s.size() + 2);
        p[0] = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        out.commit(s.size() + 2);
        return;
    }
    out.put('"');
    // `run` marks the first byte not yet written. It starts at 0, not at `start`, so the clean
    // prefix goes out with the first run. For a"b, `start` is 1: a is written, then the escaped
    // quote, `run` becomes 2, and the put after the loop writes b.
    std::size_t run = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!kNeedsEscape[c]) continue;
        out.put(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\b':
                out.put("\\b");
                break;
            case '\f':
                out.put("\\f");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\r':
                out.put("\\r");
                break;
            case '\t':
                out.put("\\t");
                break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.put(std::string_view(u, 6));
            }
        }
    }
    out.put(s.substr(run));
    out.put('"');
}

// The caller has already placed the cursor, so a value writes no indentation before itself. A
// container puts its members one level deeper and its closing bracket back at its own `depth`; an
// empty one stays on one line.
void put_value(Out& out, const rj::Value& v, int depth) {
    switch (v.GetType()) {
        case rj::kObjectType: {
            if (v.MemberCount() == 0) {
                out.put("{}");
                return;
            }
            out.put('{');
            bool first = true;
            for (const auto& m : v.GetObject()) {
                if (!first) out.put(',');
                first = false;
                out.line(depth + 1);
                put_escaped(out, {m.name.GetString(), m.name.GetStringLength()});
                out.put(": ");
                put_value(out, m.value, depth + 1);
            }
            out.line(depth);
            out.put('}');
            return;
        }
        case rj::kArrayType: {
            if (v.Empty()) {
                out.put("[]");
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& e : v.GetArray()) {
                if (!first) out.put(',');
                first = false;
                out.line(depth + 1);
                put_value(out, e, depth + 1);
            }
            out.line(depth);
            out.put(']');
            return;
        }
        case rj::kStringType:
            put_escaped(out, {v.GetString(), v.GetStringLength()});
            return;
        case rj::kTrueType:
            out.put("true");
            return;
        case rj::kFalseType:
            out.put("false");
            return;
        case rj::kNullType:
            out.put("null");
            return;
        case rj::kNumberType: {
            if (v.IsUint64() || v.IsInt64()) {
                // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take
                // 20 characters, so 24 bytes are enough and to_chars cannot run out of room.
                char* p = out.room(24);
                const auto r = v.IsUint64() ? std::to_chars(p, p + 24, v.GetUint64())
                                            : std::to_chars(p, p + 24, v.GetInt64());
                out.commit(static_cast<std::size_t>(r.ptr - p));
            } else {
                // Rare (only inside members copied as received): nlohmann's own form.
                out.put(Json(v.GetDouble()).dump());
            }
            return;
        }
    }
}

}  // namespace

std::string to_file_text(const rj::Value& value, std::string buffer, std::size_t capacity) {
    Out out(std::move(buffer), capacity);
    put_value(out, value, 0);
    return std::move(out).take();
}

}  // namespace support
