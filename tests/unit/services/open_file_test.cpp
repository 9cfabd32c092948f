#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/temp_data_dir.h"
#include "services/export.h"
#include "support/json_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#if !defined(_WIN32) && !defined(__APPLE__)

// Puts `dir` alone on PATH for the test's lifetime.
class PathOverride {
public:
    explicit PathOverride(const fs::path& dir) {
        // Copied before setenv, which may invalidate the pointer from getenv.
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~PathOverride() {
        // An unset PATH is unset again, not left empty.
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

class OpenFile : public testing_support::TempDataDir {};

TEST_F(OpenFile, HandsThePathToXdgOpenAsOneUninterpretedArgument) {
    // A stand-in xdg-open that writes its arguments, one per line, and then a marker.
    const fs::path bin = app_dir_ / "bin";
    fs::create_directories(bin);
    const fs::path log = app_dir_ / "args.txt";
    {
        // The inner scope closes the script, so it is flushed and no longer open for writing when
        // it is run.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
               << "'; done\nprintf 'END\\n' >> '" << log.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const fs::path target = app_dir_ / "registros $(touch pwned); echo 'x' & y.pdf";

    {
        PathOverride path(bin);
        exporting::open_file(target);
    }

    std::string text;
    // Up to 3000 waits of 10 ms, about 30 seconds. The marker comes last, so finding it means the
    // arguments are complete.
    for (int i = 0; i < 3000 && text.find("END\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);  // waits for the child; nothing is measured
        text = support::read_text_file(log).value_or("");
    }
    EXPECT_EQ(text, target.string() + "\nEND\n");
    EXPECT_FALSE(fs::exists(app_dir_ / "pwned"));
    // A shell would create the file in the working directory.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenFile, MissingOpenerIsIgnored) {
    const fs::path empty = app_dir_ / "empty-bin";
    fs::create_directories(empty);
    PathOverride path(empty);
    EXPECT_NO_THROW(exporting::open_file(app_dir_ / "nothing.pdf"));
}

#endif

}  // namespace
