#include "config.h"

#include <system_error>

#include "build_settings.h"
#include "support/platform.h"

namespace fs = std::filesystem;

namespace config {
namespace {

struct Paths {
    fs::path base_dir;
    fs::path app_dir;
    fs::path assets_dir;
    fs::path data_dir;
    fs::path session_file;
};

// Never destroyed: a detached worker may still build a path while the process ends.
Paths& g_paths = *new Paths;

void set_dirs(const fs::path& base_dir, const fs::path& app_dir, const fs::path& assets_dir) {
    g_paths.base_dir = base_dir;
    g_paths.app_dir = app_dir;
    g_paths.assets_dir = assets_dir;
    g_paths.data_dir = app_dir / "data";
    g_paths.session_file = g_paths.data_dir / "session.json";
}

bool is_inside(const fs::path& path, const fs::path& dir) {
    std::error_code ec;
    const fs::path canonical_dir = fs::weakly_canonical(dir, ec);
    if (ec || canonical_dir.empty()) return false;
    auto d = canonical_dir.begin();
    auto p = path.begin();
    for (; d != canonical_dir.end(); ++d, ++p) {
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

}  // namespace

const fs::path& BASE_DIR = g_paths.base_dir;
const fs::path& APP_DIR = g_paths.app_dir;
const fs::path& ASSETS_DIR = g_paths.assets_dir;
const fs::path& DATA_DIR = g_paths.data_dir;
const fs::path& SESSION_FILE = g_paths.session_file;

const std::string_view API_BASE_URL = STATION_API_BASE_URL;
const std::string_view API_CA_FILE = STATION_API_CA_FILE;
const std::string_view API_HTTP_PROXY = STATION_HTTP_PROXY;

void init_paths() {
    const fs::path exe = platform::executable_path();
    const fs::path exe_dir = exe.parent_path();
    const fs::path source_dir = STATION_SOURCE_DIR;
    std::error_code ec;
    if (is_inside(exe, STATION_BINARY_DIR) && fs::is_directory(source_dir, ec)) {
        const fs::path root = fs::weakly_canonical(source_dir, ec);
        // The build gathers the assets, the PDF font among them, into the build tree: the
        // font comes from the build machine and is not kept in the source tree.
        set_dirs(root, root, fs::path(STATION_BINARY_DIR) / "assets");
    } else {
        set_dirs(exe_dir, exe_dir, exe_dir / "assets");
    }
}

void init_paths_for_tests(const fs::path& app_dir) {
    set_dirs(app_dir, app_dir, app_dir / "assets");
}

}  // namespace config
