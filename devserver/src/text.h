#pragma once
// Text checks and the search folding shared by the request handlers and the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

bool is_valid_utf8(std::string_view text);

std::string trim(std::string_view text);

// Lower-cases ASCII and drops the accents of the Latin letters Spanish names use, so
// that "jose munoz" finds "José Muñoz". Other characters pass unchanged.
std::string fold_for_search(std::string_view text);

// True when every blank-separated word of `query` occurs in `haystack`, both compared
// folded. Characters have no special meaning: "%" or "'" are looked for as themselves.
bool contains_all_words(std::string_view haystack, std::string_view query);

// A user id as the path carries it: decimal digits only, no sign, 1 to INT64_MAX.
std::optional<std::int64_t> parse_id(std::string_view text);

}  // namespace devserver
