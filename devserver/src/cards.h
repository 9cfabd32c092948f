#pragma once
// ID-card images for trying the station's camera path: a card with the person's QR code
// (the same text the institution's cards carry) and name, and A4 sheets of cards.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db.h"

namespace devserver {

// What an ID card's QR code says for a user id.
std::string card_payload(std::int64_t user_id);

// One card as a PNG: the QR code with the name and cédula under it. Throws
// std::runtime_error when the image cannot be written.
void write_card_png(const Usuario& user, const std::filesystem::path& out);

// A4 pages at 150 dpi, nine cards to a page, written as `prefix`-1.png, -2.png, ...
// Returns the files written.
std::vector<std::filesystem::path> write_card_sheets(const std::vector<Usuario>& users,
                                                     const std::filesystem::path& prefix);

}  // namespace devserver
