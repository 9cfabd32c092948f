// Two operators' accounts on one installed station: the data folder belongs to the
// operators' group (setgid, 2770) and each account, in that group by a supplementary
// group only, runs the station in turn. Whatever the first one created (the lock, the
// offline store, the error log) the second can use, and the session file stays the
// first account's alone.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/other_account.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"
#include "support/json_file.h"
#include "support/platform.h"

namespace fs = std::filesystem;
using testing_support::Account;

namespace {

constexpr unsigned kOperators = 40100;
const Account kFirst{40101, 40101, {kOperators}};
const Account kSecond{40102, 40102, {kOperators}};

class TwoAccounts : public testing_support::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        if (!testing_support::can_switch_accounts()) GTEST_SKIP() << "needs root and setpriv";
        fs::permissions(app_dir_, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        fs::create_directories(config::DATA_DIR);
        ASSERT_EQ(::chown(config::DATA_DIR.c_str(), 0, kOperators), 0);
        ASSERT_EQ(::chmod(config::DATA_DIR.c_str(), 02770), 0);
    }

    testing_support::RunOutput op(const Account& who, std::vector<std::string> args) {
        std::vector<std::string> argv{STORE_CHILD, "op", app_dir_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing_support::run_program(who, argv);
    }
    testing_support::RunOutput lock(const Account& who) {
        // The child takes the lock and, its standard input being empty, ends at once.
        return testing_support::run_program(
            who, {STORE_CHILD, "lock", (config::DATA_DIR / "station.lock").string()});
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(TwoAccounts, SecondAccountUsesTheFilesTheFirstOneMade) {
    // The first account's station: lock, an offline registration, an error logged.
    EXPECT_EQ(lock(kFirst).out, "locked\n");
    ASSERT_EQ(op(kFirst, {"add", "ENTRADA"}).status, 0);
    ASSERT_EQ(op(kFirst, {"log", "primera cuenta"}).status, 0);

    // The second account's station, after the first has ended.
    EXPECT_EQ(lock(kSecond).out, "locked\n");
    const auto add = op(kSecond, {"add", "SALIDA"});
    EXPECT_EQ(add.status, 0) << add.out;
    const auto log = op(kSecond, {"log", "segunda cuenta"});
    EXPECT_EQ(log.status, 0) << log.out;
    const auto count = op(kSecond, {"count"});
    EXPECT_EQ(count.out, "2\n");

    const std::string text = support::read_text_file(config::DATA_DIR / "error.log").value_or("");
    EXPECT_NE(text.find("primera cuenta"), std::string::npos);
    EXPECT_NE(text.find("segunda cuenta"), std::string::npos) << text;
    for (const char* name : {"station.lock", "asistencia_offline.json", "error.log"}) {
        EXPECT_EQ(mode_of(config::DATA_DIR / name) & 0060, 0060u) << name;
    }
}

// Where the data folder is not the package's (here one that every account may enter),
// the files themselves keep other accounts out, whatever mask the operator's account
// has: the group may read and write them, nobody else may read them.
TEST_F(TwoAccounts, OtherAccountsCannotReadWhatTheStationWrites) {
    const Account stranger{40103, 40103, {}};
    for (const unsigned mask : {002u, 022u}) {
        SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
        fs::remove_all(config::DATA_DIR);
        fs::create_directories(config::DATA_DIR);
        ASSERT_EQ(::chown(config::DATA_DIR.c_str(), 0, kOperators), 0);
        ASSERT_EQ(::chmod(config::DATA_DIR.c_str(), 02777), 0);
        const auto run = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{STORE_CHILD, "op", app_dir_.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto r = testing_support::run_program(kFirst, argv, mask);
            EXPECT_EQ(r.status, 0) << r.out;
        };
        run({"add", "ENTRADA"});
        run({"log", "fallo"});
        run({"camera", "2"});
        run({"session", "secreto"});
        EXPECT_EQ(
            testing_support::run_program(
                kFirst, {STORE_CHILD, "lock", (config::DATA_DIR / "station.lock").string()}, mask)
                .out,
            "locked\n");

        const std::vector<std::pair<std::string, unsigned>> files = {
            {"asistencia_offline.json", 0660},
            {"error.log", 0660},
            {"prefs.json", 0660},
            {"station.lock", 0660},
            {"session.json", 0600},
        };
        for (const auto& [name, mode] : files) {
            const fs::path file = config::DATA_DIR / name;
            EXPECT_EQ(mode_of(file), mode) << name;
            EXPECT_FALSE(testing_support::can_read(stranger, file.string())) << name;
            EXPECT_EQ(testing_support::can_read(kSecond, file.string()), mode == 0660) << name;
        }
    }
}

TEST_F(TwoAccounts, SessionFileStaysOwnerOnly) {
    // Written as the station writes it, by an account whose files are otherwise shared.
    const mode_t old_mask = ::umask(022);
    platform::share_new_files_with_group();
    storage::save_session(support::Json{{"token", "secreto"}});
    ::umask(old_mask);
    EXPECT_EQ(mode_of(config::SESSION_FILE), 0600u);
}

}  // namespace
