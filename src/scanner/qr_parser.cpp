#include "scanner/qr_parser.h"

#include <charconv>
#include <regex>
#include <string>

namespace scanner {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The marker and the first digit only: std::regex recurses once per repeated character,
// and a QR code can carry thousands of digits. The rest of the run is taken by hand.
const std::regex& verify_re() {
    static const std::regex re("Usertbs/Verifydata/([0-9])",
                               std::regex::ECMAScript | std::regex::icase);
    return re;
}

}  // namespace

std::optional<std::int64_t> try_parse_user_id(std::string_view qr_content) {
    std::size_t begin = 0;
    std::size_t end = qr_content.size();
    while (begin < end && is_space(qr_content[begin])) {
        ++begin;
    }
    while (end > begin && is_space(qr_content[end - 1])) {
        --end;
    }
    if (begin == end) {
        return std::nullopt;
    }
    const std::string text(qr_content.substr(begin, end - begin));
    std::smatch match;
    if (!std::regex_search(text, match, verify_re())) {
        return std::nullopt;
    }
    const std::size_t first = static_cast<std::size_t>(match.position(1));
    std::size_t last = first;
    while (last < text.size() && is_digit(text[last])) {
        ++last;
    }
    std::int64_t id = 0;
    const char* const b = text.data() + first;
    const char* const e = text.data() + last;
    const auto [ptr, ec] = std::from_chars(b, e, id);
    if (ec != std::errc() || ptr != e) {
        return std::nullopt;
    }
    return id;
}

}  // namespace scanner
