#pragma once
// Files of the server's data directory. Secrets (keys) are written for the owner alone
// and in one step, so that a crash never leaves half a key behind.

#include <filesystem>
#include <string>
#include <string_view>

namespace devserver {

// Creates the directory (and parents) if missing; a new one is owner-only.
void ensure_private_dir(const std::filesystem::path& dir);

// Writes `content` to a temporary file beside `target` with mode 0600 (or 0644 when
// `world_readable`), then renames it over `target`. Throws std::runtime_error.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       bool world_readable = false);

// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace devserver
