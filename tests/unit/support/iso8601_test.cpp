/*
 * Each table row goes through the parser and either must give no value or must give two results:
 * the date and time as text, and the moment as Unix seconds. Checking both separates the clock
 * time as written from the offset applied to it.
 */
#include "support/iso8601.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    const char* dmy_hm;  // nullptr: must not read
    // Text without an offset counts as UTC: "2020-03-05T14:07:09" and the same text with "Z" both
    // give 1583417229. Rejected rows carry an unused 0.
    long long unix_seconds;
};

class Iso8601Table : public ::testing::TestWithParam<Case> {};

TEST_P(Iso8601Table, ReadsOrRejects) {
    const Case& c = GetParam();
    const auto v = support::parse_iso8601(c.text);
    if (c.dmy_hm == nullptr) {
        EXPECT_FALSE(v.has_value()) << c.text;
        // Leaving here keeps the code below from dereferencing an empty optional.
        return;
    }
    ASSERT_TRUE(v.has_value()) << c.text;
    // The text keeps the written clock time, so "14:07:09-05:00" still shows 14:07; only the
    // seconds below move, by 5 * 3600. They also catch a lost seconds field, which this text
    // doesn't show.
    EXPECT_EQ(support::format_dmy_hm(*v), c.dmy_hm) << c.text;
    EXPECT_EQ(support::to_unix_seconds(*v), c.unix_seconds) << c.text;
}

// Midnight is 1583366400; 14:07:09 adds 50400 + 420 + 9, giving 1583417229. Fractions are dropped.
INSTANTIATE_TEST_SUITE_P(
    Forms, Iso8601Table,
    ::testing::Values(
        Case{"2020-03-05", "05/03/2020 00:00", 1583366400},
        Case{"20200305", "05/03/2020 00:00", 1583366400},
        Case{"2020-03-05T14:07", "05/03/2020 14:07", 1583417220},
        Case{"2020-03-05T14:07:09", "05/03/2020 14:07", 1583417229},
        Case{"2020-03-05 14:07:09", "05/03/2020 14:07", 1583417229},
        Case{"2020-03-05T14", "05/03/2020 14:00", 1583416800},
        Case{"2020-03-05T14:07:09.5+00:00", "05/03/2020 14:07", 1583417229},
        Case{"2020-03-05T14:07:09,123456789Z", "05/03/2020 14:07", 1583417229},
        Case{"2020-03-05T14:07:09Z", "05/03/2020 14:07", 1583417229},
        Case{"2020-03-05T14:07:09-05:00", "05/03/2020 14:07", 1583417229 + 5 * 3600},
        Case{"2020-03-05T14:07:09+0530", "05/03/2020 14:07", 1583417229 - 5 * 3600 - 1800},
        Case{"2020-03-05T14:07:09+01", "05/03/2020 14:07", 1583417229 - 3600},
        Case{"20200305T140709Z", "05/03/2020 14:07", 1583417229},
        Case{"20200305T1407", "05/03/2020 14:07", 1583417220},
        Case{"2024-02-29T00:00:00", "29/02/2024 00:00", 1709164800},
        // Near-misses.
        Case{"", nullptr, 0}, Case{"2020", nullptr, 0}, Case{"2020-03", nullptr, 0},
        Case{"05/03/2020 14:07:09", nullptr, 0}, Case{"2020-3-5", nullptr, 0},
        Case{"2020-03-05T24:00", nullptr, 0}, Case{"2020-03-05T14:60", nullptr, 0},
        Case{"2020-13-01", nullptr, 0}, Case{"2023-02-29", nullptr, 0},
        Case{"2020-03-05T14:07:09.", nullptr, 0}, Case{"2020-03-05T14:07:09+25:00", nullptr, 0},
        Case{"2020-03-05X14:07", nullptr, 0}, Case{"2020-03-05T14:07:09 trailing", nullptr, 0},
        Case{" 2020-03-05", nullptr, 0}, Case{"2020-0305", nullptr, 0}));

}  // namespace
