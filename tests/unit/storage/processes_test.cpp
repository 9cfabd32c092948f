// Behaviour that only shows across processes: the single-instance lock, and a writer
// killed in the middle of its work. The second process is store_child.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_data_dir.h"
#include "config.h"
#include "support/json_file.h"

extern char** environ;

namespace fs = std::filesystem;
using support::Json;

namespace {

// store_child with its standard input and output on pipes.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> all{STORE_CHILD};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, STORE_CHILD, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        close_stdin();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(stdout_);
    }

    std::string read_line() {
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    // Everything still to come, up to the end of the output.
    std::string read_rest() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(stdout_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void kill_now() { ::kill(pid_, SIGKILL); }
    // The exit status, or -signal when a signal ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

class ProcessTest : public testing_support::TempDataDir {};

TEST_F(ProcessTest, SecondProcessOnTheSameLockFileIsRefused) {
    fs::create_directories(config::DATA_DIR);
    const std::string lock_file = (config::DATA_DIR / "station.lock").string();

    Child first({"lock", lock_file});
    ASSERT_EQ(first.read_line(), "locked");

    Child second({"lock", lock_file});
    EXPECT_EQ(second.read_line(), "refused");
    EXPECT_EQ(second.wait(), 3);

    // Another data directory is another station.
    Child elsewhere({"lock", (app_dir_ / "other.lock").string()});
    EXPECT_EQ(elsewhere.read_line(), "locked");

    // The lock ends with the process that held it, however it ended.
    first.kill_now();
    first.wait();
    Child third({"lock", lock_file});
    EXPECT_EQ(third.read_line(), "locked");
    third.close_stdin();
    EXPECT_EQ(third.wait(), 0);
}

// A writer killed at random points of a long run of writes: the file always parses, and
// every record whose add had returned (its id printed) is in it exactly once.
TEST_F(ProcessTest, WriterKilledAtRandomPointsLosesNoReturnedRecord) {
    const fs::path store = config::DATA_DIR / "asistencia_offline.json";
    std::mt19937 rng(std::random_device{}());
    std::vector<std::string> returned;
    for (int round = 0; round < 12; ++round) {
        Child writer({"writes", app_dir_.string()});
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 250));
        writer.kill_now();
        EXPECT_EQ(writer.wait(), -SIGKILL);
        const std::string out = writer.read_rest();
        for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos;
             pos = nl + 1) {
            returned.push_back(out.substr(pos, nl - pos));
        }
        if (!fs::exists(store)) continue;  // killed before its first write finished

        const auto text = support::read_text_file(store);
        ASSERT_TRUE(text.has_value());
        Json parsed;
        ASSERT_NO_THROW(parsed = Json::parse(*text)) << "round " << round;
        std::map<std::string, int> in_file;
        for (const auto& p : parsed.at("pendientes")) ++in_file[p.at("localId").get<std::string>()];
        for (const auto& id : returned)
            ASSERT_EQ(in_file[id], 1) << "round " << round << ": " << id;
        for (const auto& [id, n] : in_file) EXPECT_EQ(n, 1) << id;
        EXPECT_TRUE(parsed.at("usuarios_por_id").is_object());
    }
    RecordProperty("records_returned", static_cast<int>(returned.size()));
    // Otherwise the test proved nothing.
    EXPECT_GT(returned.size(), 0u);
}

}  // namespace
