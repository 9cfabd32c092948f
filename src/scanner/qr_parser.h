#pragma once
// The ID-card QR payload: a text holding "Usertbs/Verifydata/" (any case) directly
// followed by the user id in decimal, that is the pattern "Usertbs/Verifydata/(\d+)"
// matched without regard to case. A pure function, callable from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace scanner {

// The id after the leftmost marker that is directly followed by a digit; nothing for
// blank text, no such marker, or a run of digits too long for 64 bits.
std::optional<std::int64_t> try_parse_user_id(std::string_view qr_content);

}  // namespace scanner
