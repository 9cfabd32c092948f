// The process ends (after a logout) while workers are inside store operations: nothing
// they use may be destroyed under them, so the end is an ordinary exit, every time.
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "common/child_process.h"
#else
#include "common/other_account.h"
#endif
#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"

namespace {

class Shutdown : public testing_support::TempDataDir {};

TEST_F(Shutdown, ExitWhileWorkersUseTheStoreIsClean) {
    constexpr int kRuns = 25;
    int clean = 0;
    for (int run = 0; run < kRuns; ++run) {
#ifdef _WIN32
        testing_support::Child child(STORE_CHILD, {"exit", app_dir_.string()});
        child.close_stdin();
        child.read_rest();
        const int status = child.wait();
#else
        const int status =
            testing_support::run_program(std::nullopt, {STORE_CHILD, "exit", app_dir_.string()})
                .status;
#endif
        EXPECT_EQ(status, 0) << "run " << run;
        if (status == 0) ++clean;
    }
    EXPECT_EQ(clean, kRuns);
    // Whatever was written when the process ended is a whole store.
    EXPECT_GE(storage::get_pendientes_count(), 1u);
}

}  // namespace
