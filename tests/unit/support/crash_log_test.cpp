// The crash guard end to end: a child process fails under it, and its exit status, its
// silence and the entries of data/error.log are checked.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/child_process.h"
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
        testing_support::Child child(CRASH_GUARD_CHILD, {app_dir_.string(), mode});
        ChildRun result;
        if (!child.started()) return result;
        child.close_stdin();
        result.output = child.read_rest();
        result.exit_status = child.wait();
        return result;
    }

    fs::path log_path() const { return app_dir_ / "data" / "error.log"; }
    // The log's text with its line endings as "\n"; on Windows every line must end in
    // "\r\n".
    std::string log_text() const {
        std::string text = support::read_text_file(log_path()).value_or("<missing>");
#ifdef _WIN32
        std::string lf;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "a bare line feed";
            }
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            lf.push_back(text[i]);
        }
        text = std::move(lf);
#endif
        return text;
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
    EXPECT_EQ(support::read_text_file(log_path()), "earlier entry\n");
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
