// The process ends (after a logout) while workers are inside store operations: nothing
// they use may be destroyed under them, so the end is an ordinary exit, every time.
#include <string>

#include <gtest/gtest.h>

#include "common/other_account.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"

namespace {

class Shutdown : public testing_support::TempDataDir {};

TEST_F(Shutdown, ExitWhileWorkersUseTheStoreIsClean) {
    constexpr int kRuns = 25;
    int clean = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto out =
            testing_support::run_program(std::nullopt, {STORE_CHILD, "exit", app_dir_.string()});
        EXPECT_EQ(out.status, 0) << "run " << run;
        if (out.status == 0) ++clean;
    }
    EXPECT_EQ(clean, kRuns);
    // Whatever was written when the process ended is a whole store.
    EXPECT_GE(storage::get_pendientes_count(), 1u);
}

}  // namespace
