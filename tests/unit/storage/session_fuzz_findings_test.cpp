// Inputs the fuzz targets found faults with (fuzz/): expiry instants that ISO 8601 text
// can state but the system clock cannot hold where it counts nanoseconds (after the year
// 2262 on Linux). They overflowed the clock's arithmetic and read as some arbitrary
// instant; a session that lasts past the clock's end is simply not due for a refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/temp_data_dir.h"
#include "storage/storage.h"

using storage::Json;
using Clock = std::chrono::system_clock;

namespace {

class SessionFuzzFindings : public testing_support::TempDataDir {};

const auto kNow = Clock::time_point(std::chrono::seconds(1781524800));  // 2026-06-15T12:00Z

TEST_F(SessionFuzzFindings, FarExpiriesReadAsFarAway) {
    struct Case {
        const char* name;
        Json record;
        bool due;
    };
    const Case cases[] = {
        // fuzz_session: the stored expiry's year changed to 4054.
        {"stored expiry in 4054",
         {{"token", "eyJhbGciOiJIUzI0NiJ4.eyJleHAiOjE3ODEwMDAwMDB9.c2ln"},
          {"expires_at", "4054-06-20T10:00:00+00:00"}},
         false},
        // fuzz_client_body: a login answer's expiresAt in 3089, as stored.
        {"stored expiry in 3089",
         {{"token", "abVc"}, {"expires_at", "3089-06-19T10:00:00Z"}},
         false},
        // fuzz_token_claims: {"exp":" 17810000100 "}, the year 2534.
        {"token claim in 2534",
         {{"token", "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOiIgMTc4MTAwMDAxMDAgIn0.c2ln"}},
         false},
        {"stored expiry in 9999", {{"token", "t"}, {"expires_at", "9999-12-31T23:59:59Z"}}, false},
        {"stored expiry in 1600", {{"token", "t"}, {"expires_at", "1600-01-01T00:00:00Z"}}, true},
        {"token claim in 0100", {{"token", "h.eyJleHAiOi01OTAxMTQ1NjAwMH0.s"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage::needs_refresh(c.record, kNow), c.due);
    }
    const auto claim =
        storage::try_read_exp_from_jwt("eyJhbGciOiJIUzI1NiJ9.eyJleHAiOiIgMTc4MTAwMDAxMDAgIn0.c2ln");
    ASSERT_TRUE(claim.has_value());
    EXPECT_GT(*claim, kNow + std::chrono::hours(24 * 365 * 200));
}

TEST_F(SessionFuzzFindings, LifetimeBeyondTheClockIsRefusedOrHeld) {
    // 400 years from now: past 2262, within 9999.
    constexpr int kHours = 24 * 366 * 400;
    const Json answer = {{"token", "t"}, {"expiresInHours", kHours}};
    Json record;
    try {
        record = storage::apply_login_response(answer);
    } catch (const std::invalid_argument&) {
        // A clock that cannot hold the instant refuses the answer, and nothing is stored.
        using std::chrono::hours;
        const auto last =
            std::chrono::duration_cast<hours>(Clock::time_point::max().time_since_epoch());
        const auto now = std::chrono::duration_cast<hours>(Clock::now().time_since_epoch());
        EXPECT_LT(last.count() - now.count(), kHours);
        EXPECT_FALSE(storage::is_authenticated());
        return;
    }
    EXPECT_FALSE(storage::needs_refresh(record, Clock::now()));
    EXPECT_EQ(record.at("expires_at").get<std::string>().substr(0, 2), "24");
}

}  // namespace
