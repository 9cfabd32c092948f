#pragma once
// Whole-file reads and durable whole-file writes, shared by every file the station keeps.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support {

using Json = nlohmann::ordered_json;

// Creates `dir` with any missing parents. Throws std::filesystem::filesystem_error.
void ensure_dir(const std::filesystem::path& dir);

// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// True when the file can be read and holds exactly `text`; reads it in blocks, without
// holding a copy.
bool file_holds(const std::filesystem::path& path, std::string_view text);

// Replaces `target` with `content` in one step: the text goes to a fresh temporary file
// in the same directory (owner-only from creation when asked), is flushed to the disk,
// and is renamed over the target. A reader or a crash sees the old or the new file,
// never a torn or empty one. Throws std::system_error; the target is then unchanged.
void atomic_write(const std::filesystem::path& target, std::string_view content,
                  bool owner_only = false);

// The station's file form of a JSON value: two-space indentation, ": " after keys,
// characters outside ASCII written as themselves (invalid UTF-8 replaced by U+FFFD),
// the platform's line ending between lines and none after the last.
std::string to_file_text(const Json& value);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace support
