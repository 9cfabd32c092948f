// The crash guard end to end: a child process fails under it, and its exit status, its
// silence and the entries of data/error.log are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/temp_data_dir.h"
#include "support/json_file.h"

namespace fs = std::filesystem;

namespace {

struct ChildRun {
    int exit_status = -1;  // -1: did not exit normally
    std::string output;    // standard output and standard error together
};

class CrashLog : public ::testing::Test {
protected:
    void SetUp() override { app_dir_ = testing_support::make_temp_dir("station-crash"); }
    void TearDown() override { fs::remove_all(app_dir_); }

    ChildRun run_child(const std::string& mode) const {
        const fs::path out_file = app_dir_ / ("child-output-" + mode);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string exe = CRASH_GUARD_CHILD;
        std::string dir = app_dir_.string();
        std::string m = mode;
        char* argv[] = {exe.data(), dir.data(), m.data(), nullptr};
        pid_t pid = 0;
        ChildRun result;
        const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return result;
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
        result.output = support::read_text_file(out_file).value_or("");
        fs::remove(out_file);
        return result;
    }

    fs::path log_path() const { return app_dir_ / "data" / "error.log"; }
    std::string log_text() const {
        return support::read_text_file(log_path()).value_or("<missing>");
    }

    fs::path app_dir_;
};

const std::string HEADER = R"(\n===== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d =====\n)";

TEST_F(CrashLog, EachKindOfFailureIsLoggedAndEndsWithStatusOne) {
    struct Case {
        const char* mode;
        std::string trace;  // regular expression of the lines under the header
    };
    const std::vector<Case> cases = {
        {"runtime_error", "std::runtime_error: fallo de prueba: ñandú\n"},
        {"multiline", "std::runtime_error: línea uno\nlínea dos\n"},
        {"bad_utf8", "std::runtime_error: código \xEF\xBF\xBD invalido\n"},
        {"nested",
         "std::_Nested_exception<std::runtime_error>: no se pudo abrir la ventana\n"
         "causado por: std::invalid_argument: causa original\n"},
        {"int", "int: \\(excepción sin mensaje\\)\n"},
        {"custom", "\\(anonymous namespace\\)::NotAStdException: \\(excepción sin mensaje\\)\n"},
        {"terminate", "std::terminate: terminación sin excepción activa\n"},
        {"noexcept", "std::logic_error: lanzada dentro de noexcept\n"},
        {"thread", "std::runtime_error: fallo en un hilo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(app_dir_ / "data");
        const ChildRun run = run_child(c.mode);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.output, "") << "the station writes nothing to standard output or error";
        const std::string text = log_text();
        EXPECT_TRUE(std::regex_match(text, std::regex(HEADER + c.trace))) << text;
    }
}

TEST_F(CrashLog, TwoFailingRunsLeaveTwoEntriesInOrder) {
    ASSERT_EQ(run_child("runtime_error").exit_status, 1);
    const std::string first = log_text();
    ASSERT_EQ(run_child("int").exit_status, 1);
    const std::string both = log_text();
    ASSERT_EQ(both.rfind(first, 0), 0u) << "the log is only appended to";
    const std::string second = both.substr(first.size());
    EXPECT_TRUE(std::regex_match(second, std::regex(HEADER + "int: .*\n"))) << second;
    // The second header's leading line break leaves an empty line between the entries.
    EXPECT_NE(both.find("ñandú\n\n===== "), std::string::npos) << both;
}

TEST_F(CrashLog, NormalRunLeavesTheLogUntouched) {
    ChildRun run = run_child("ok");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(fs::exists(log_path()));

    fs::create_directories(app_dir_ / "data");
    { std::ofstream(log_path(), std::ios::binary) << "earlier entry\n"; }
    run = run_child("ok");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(log_text(), "earlier entry\n");
}

TEST_F(CrashLog, UnwritableDataDirectoryStillEndsWithStatusOne) {
    // A regular file where the data directory should be: nothing can be written below it.
    { std::ofstream(app_dir_ / "data", std::ios::binary) << "not a directory"; }
    for (const char* mode : {"runtime_error", "custom", "terminate"}) {
        const ChildRun run = run_child(mode);
        EXPECT_EQ(run.exit_status, 1) << mode;
        EXPECT_EQ(run.output, "") << mode;
    }
    EXPECT_EQ(support::read_text_file(app_dir_ / "data"), "not a directory");
}

}  // namespace
