#pragma once
// Shared by the fuzz targets: a private application directory for the whole run, so
// config's data paths never point at the user's files, removed when the run ends.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "config.h"

namespace fuzz {

inline void use_private_app_dir() {
    static std::filesystem::path dir;
    if (!dir.empty()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "station-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    config::init_paths_for_tests(dir);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
}

// Replaces the file with exactly the given bytes.
inline void write_file(const std::filesystem::path& path, const std::uint8_t* data,
                       std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

// Removes everything the previous input left in the data directory.
inline void clear_data_dir() {
    std::error_code ec;
    std::filesystem::remove_all(config::DATA_DIR, ec);
}

}  // namespace fuzz
