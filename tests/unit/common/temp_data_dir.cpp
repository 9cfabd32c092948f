/*
 * Gives a test its own directory, points config's paths at it before the test body runs and
 * deletes it afterwards.
 */
#include "common/temp_data_dir.h"

#include <random>
#include <string>

#include "config.h"

namespace fs = std::filesystem;

namespace testing_support {

fs::path make_temp_dir(const char* prefix) {
    std::random_device rd;
    for (;;) {
        const fs::path dir =
            fs::temp_directory_path() /
            (std::string(prefix) + "-" + std::to_string(rd()) + std::to_string(rd()));
        // False means the name is taken, so another is drawn; other errors throw.
        if (fs::create_directory(dir)) return dir;
    }
}

void TempDataDir::SetUp() {
    app_dir_ = make_temp_dir("station-test");
    config::init_paths_for_tests(app_dir_);
}

void TempDataDir::TearDown() {
    std::error_code ec;
    // Restores the owner's access, which removal needs.
    fs::permissions(app_dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(app_dir_, ec);
}

}  // namespace testing_support
