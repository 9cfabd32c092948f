#pragma once
// Internals of the server client, visible to its tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_file.h"

namespace api::detail {

// Every byte outside the RFC 3986 unreserved set (letters, digits, "-", ".", "_", "~")
// as "%" and two upper-case hexadecimal digits; with `space_as_plus` a blank is "+".
std::string percent_encode(std::string_view text, bool space_as_plus);

// A value as one path segment: as percent_encode without "+", and "." encoded as well,
// so that "." and ".." arrive as the segment's text, never as a step to another path.
std::string path_segment(std::string_view text);

// "k1=v1&k2=v2" with keys and values form-encoded (blank as "+").
std::string form_query(const std::vector<std::pair<std::string, std::string>>& params);

// The reason phrase of an HTTP status line ("HTTP/1.1 204 No Content\r\n" gives
// "No Content"); empty when the line has none.
std::string reason_phrase(std::string_view status_line);

// The CA certificates to trust when an extra CA file is configured: the system roots
// (PEM) followed by the extra file, because handing libcurl a bundle replaces the system
// roots. A file that cannot be read adds nothing.
std::string trust_bundle(std::string system_roots_pem, const std::filesystem::path& extra_ca_file);

// The system's trusted roots as PEM: libcurl's default bundle file, or on Windows the
// certificates of the ROOT store. Empty when there are none to read.
std::string system_roots_pem();

// Whether arrays and objects in `text` nest deeper than `max_depth` (brackets inside
// JSON strings do not count). Runs over the text without building anything.
bool nests_deeper_than(std::string_view text, std::size_t max_depth);

// How every answer's body is read: its JSON value, or nothing when it is not JSON or
// nests deeper than HTTP_MAX_JSON_DEPTH.
std::optional<support::Json> parse_body(const std::string& body);

// The operator's (Spanish) description of a libcurl failure.
std::string transport_error_text(int curl_code);

// Whether a login or refresh answer carries a token that can be stored.
bool login_token_usable(const std::optional<support::Json>& body);

}  // namespace api::detail
