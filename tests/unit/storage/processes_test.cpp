// Behaviour that only shows across processes: the single-instance lock, and a writer
// killed in the middle of its work. The second process is store_child.
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "support/json_file.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

// store_child with its standard input and output on pipes.
class Child : public testing_support::Child {
public:
    explicit Child(const std::vector<std::string>& args)
        : testing_support::Child(STORE_CHILD, args) {
        EXPECT_TRUE(started());
    }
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
        EXPECT_EQ(writer.wait(), testing_support::Child::kKilled);
        const std::string out = writer.read_rest();
        for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos;
             pos = nl + 1) {
            // Windows' standard output in text mode ends each line with "\r\n".
            std::string id = out.substr(pos, nl - pos);
            if (!id.empty() && id.back() == '\r') id.pop_back();
            returned.push_back(std::move(id));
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
