/*
 * Checks and reshapes text byte by byte, without consulting the locale. A search runs through
 * contains_all_words, which folds both the text and the query with fold_for_search; that in turn
 * hands accented letters to fold_latin1, and the folded strings are then compared as plain bytes.
 * The other functions stand alone. No state is kept between calls, and is_valid_utf8 and parse_id
 * report bad input through their result, not by throwing.
 */
#include "text.h"

#include <charconv>
#include <limits>

namespace devserver {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is refused here, before the loop below could
        // read past it.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The bit patterns alone still admit longer spellings of short characters, such as C0 80
        // for U+0000, as well as surrogates and the lead bytes F5 to F7, whose values lie above
        // U+10FFFF.
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string trim(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // The kept part is [b, e); text made only of blanks ends with b == e and gives an empty
    // string.
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

namespace {

// Second byte of the two-byte UTF-8 forms U+00C0..U+00FF (lead byte 0xC3) to the
// plain lower-case letter, or 0 to keep the character as it is.
char fold_latin1(unsigned char second) {
    // For é, C3 A9, this is 0xA9 + 0x40 = 0xE9.
    const unsigned char cp = static_cast<unsigned char>(second + 0x40);  // U+00C0.. as Latin-1
    switch (cp) {
        case 0xC0:
        case 0xC1:
        case 0xC2:
        case 0xC3:
        case 0xC4:
        case 0xC5:
        case 0xE0:
        case 0xE1:
        case 0xE2:
        case 0xE3:
        case 0xE4:
        case 0xE5:
            return 'a';
        case 0xC7:
        case 0xE7:
            return 'c';
        case 0xC8:
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xE8:
        case 0xE9:
        case 0xEA:
        case 0xEB:
            return 'e';
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
        case 0xEC:
        case 0xED:
        case 0xEE:
        case 0xEF:
            return 'i';
        case 0xD1:
        case 0xF1:
            return 'n';
        case 0xD2:
        case 0xD3:
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xF2:
        case 0xF3:
        case 0xF4:
        case 0xF5:
        case 0xF6:
            return 'o';
        case 0xD9:
        case 0xDA:
        case 0xDB:
        case 0xDC:
        case 0xF9:
        case 0xFA:
        case 0xFB:
        case 0xFC:
            return 'u';
        case 0xDD:
        case 0xFD:
        case 0xFF:
            return 'y';
        default:
            return 0;
    }
}

}  // namespace

std::string fold_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == 0xC3 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            if (const char plain = fold_latin1(static_cast<unsigned char>(text[i + 1]))) {
                out.push_back(plain);
            } else {
                // Both bytes are copied, so a character without a plain form, such as ß, stays
                // valid UTF-8.
                out.append(text.substr(i, 2));
            }
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Words match as substrings in any order, so "mun" finds "Muñoz". A query without words matches
// everything.
bool contains_all_words(std::string_view haystack, std::string_view query) {
    const std::string h = fold_for_search(haystack);
    const std::string q = fold_for_search(query);
    std::size_t i = 0;
    while (i < q.size()) {
        while (i < q.size() && q[i] == ' ') ++i;
        std::size_t j = i;
        while (j < q.size() && q[j] != ' ') ++j;
        if (j > i && h.find(std::string_view(q).substr(i, j - i)) == std::string::npos)
            return false;
        i = j;
    }
    return true;
}

std::optional<std::int64_t> parse_id(std::string_view text) {
    // INT64_MAX has 19 digits. A 19-digit number can still overflow, as 9999999999999999999 does,
    // and from_chars reports that through ec below.
    if (text.empty() || text.size() > 19) return std::nullopt;
    for (const char c : text) {
        // from_chars would take a leading minus for a signed type, so digits are checked first.
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace devserver
