// A store file that is there but cannot be read (here: another account's file, 0600)
// is never taken for an empty or corrupt one: reads and changes fail with the operator's
// message, and the file, with every pending record in it, stays exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/other_account.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"
#include "support/json_file.h"

namespace fs = std::filesystem;
using testing_support::Account;

namespace {

struct OpCase {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class UnreadableStore : public testing_support::TempDataDir,
                        public ::testing::WithParamInterface<OpCase> {
protected:
    fs::path store_path() const { return config::DATA_DIR / "asistencia_offline.json"; }

    // Another account when this process is root (which reads any file); otherwise this
    // account, with the file's permissions taken away.
    std::optional<Account> reader() const {
        if (::geteuid() == 0) return Account{65534, 65534, {}};
        return std::nullopt;
    }

    void make_unreadable() {
        fs::permissions(app_dir_, fs::perms::all);
        // The folder stays open to everyone: renaming the file aside would succeed.
        fs::permissions(config::DATA_DIR, fs::perms::all);
        fs::permissions(store_path(), ::geteuid() == 0
                                          ? fs::perms::owner_read | fs::perms::owner_write
                                          : fs::perms::none);
    }

    std::vector<fs::path> data_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(config::DATA_DIR))
            out.push_back(e.path().filename());
        return out;
    }
};

TEST_P(UnreadableStore, FailsAndLeavesTheFileAsItWas) {
    if (::geteuid() == 0 && !testing_support::can_switch_accounts()) GTEST_SKIP() << "no setpriv";
    const auto first =
        storage::add_pendiente(3, "ENTRADA", storage::Json{{"fullname", "Eva"}, {"ci", "3"}});
    storage::add_pendiente(4, "SALIDA");
    const std::string before = support::read_text_file(store_path()).value();
    const auto files_before = data_files();
    make_unreadable();

    std::vector<std::string> argv{STORE_CHILD, "op", app_dir_.string()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    if (argv.size() > 4 && argv[4] == "LOCAL_ID") argv[4] = first["localId"].get<std::string>();
    const auto run = testing_support::run_program(reader(), argv);

    EXPECT_EQ(run.status, 4) << run.out;
    EXPECT_TRUE(run.out.starts_with("ERROR No se pudo leer el archivo de registros sin conexión"))
        << run.out;
    fs::permissions(store_path(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(support::read_text_file(store_path()).value(), before);
    EXPECT_EQ(data_files(), files_before);  // nothing set aside, no file beside it
    EXPECT_EQ(storage::get_pendientes_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Operations, UnreadableStore,
                         ::testing::Values(OpCase{"Count", {"count"}}, OpCase{"List", {"list"}},
                                           OpCase{"EntradaAbierta", {"abierta", "3"}},
                                           OpCase{"Usuario", {"usuario", "3"}},
                                           OpCase{"AddPendiente", {"add", "ENTRADA"}},
                                           OpCase{"CacheUsuario", {"cache", "9"}},
                                           OpCase{"MarkSynced", {"synced", "LOCAL_ID"}},
                                           OpCase{"MarkSyncError", {"error", "LOCAL_ID"}}),
                         [](const auto& p) { return std::string(p.param.name); });

// The same file readable again: everything in it is counted and kept.
TEST_F(UnreadableStore, ReadableAgainCountsEveryRecord) {
    if (::geteuid() == 0 && !testing_support::can_switch_accounts()) GTEST_SKIP() << "no setpriv";
    storage::add_pendiente(3, "ENTRADA");
    storage::add_pendiente(4, "ENTRADA");
    make_unreadable();
    const std::vector<std::string> add{STORE_CHILD, "op", app_dir_.string(), "add", "SALIDA"};
    EXPECT_EQ(testing_support::run_program(reader(), add).status, 4);
    fs::permissions(store_path(), fs::perms::all);
    const auto run = testing_support::run_program(reader(), add);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(storage::get_pendientes_count(), 3u);
}

}  // namespace
