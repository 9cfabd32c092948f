// The one reading of JSON members as text and as whole numbers, used by the client, the
// session, the offline store, the exports and the records panel.

#include "support/json_read.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/iso8601.h"

using support::Json;

namespace {

TEST(TextForm, StringsAsTheyAreNullEmptyOthersCompact) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {"Ana María", "Ana María"},
        {"", ""},
        {nullptr, ""},
        {0, "0"},
        {-12, "-12"},
        {1.5, "1.5"},
        {true, "true"},
        {Json::array({1, "a"}), "[1,\"a\"]"},
        {Json{{"k", nullptr}}, "{\"k\":null}"},
        // A copy of this rule once wrote these with plain dump(), which throws on bytes
        // that are not UTF-8; the one rule replaces them, as every file write does.
        {Json::array({std::string("a\xff")}), "[\"a\xEF\xBF\xBD\"]"},
        {Json{{"n", std::string("\xc3")}}, "{\"n\":\"\xEF\xBF\xBD\"}"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(support::text_form(value), expected)
            << value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

TEST(Member, MissingOrNotAnObjectReadsAsNull) {
    const Json row = {{"ci", "0102"}, {"n", nullptr}};
    EXPECT_EQ(support::member(row, "ci"), "0102");
    EXPECT_TRUE(support::member(row, "n").is_null());
    EXPECT_TRUE(support::member(row, "otro").is_null());
    EXPECT_TRUE(support::member(Json::array({row}), "ci").is_null());
    EXPECT_TRUE(support::member(Json("ci"), "ci").is_null());
}

TEST(WholeNumber, Table) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
        {7, 7},
        {-7, -7},
        {Json(std::uint64_t{9223372036854775807ULL}), kMax},
        {Json(std::uint64_t{9223372036854775808ULL}), std::nullopt},
        {1.9, 1},
        {-1.9, -1},
        // The largest double below 2^63 is read (one copy stopped at 9.2e18); 2^63 is not.
        {9223372036854774784.0, 9223372036854774784LL},
        {-9223372036854775808.0, kMin},
        {9223372036854775808.0, std::nullopt},
        {std::nan(""), std::nullopt},
        {"12", 12},
        {" \t12\n", 12},
        {"+12", 12},
        {"-12", -12},
        {"9223372036854775807", kMax},
        // The lowest 64-bit value is a whole number too (one copy refused it).
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        // One sign at most (one copy took "+-5" as -5).
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"--5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"+ 5", std::nullopt},
        {"1 2", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {true, std::nullopt},
        {false, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(support::whole_number(value), expected) << value.dump();
    }
}

TEST(ServerTime, EveryZReadsAsUtc) {
    const auto z = support::parse_iso8601_z("2026-03-04T05:06:07Z");
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->offset_seconds, 0);
    EXPECT_EQ(support::format_dmy_hm(*z), "04/03/2026 05:06");
    EXPECT_EQ(support::to_unix_seconds(*z),
              support::to_unix_seconds(*support::parse_iso8601("2026-03-04T05:06:07+00:00")));
    EXPECT_FALSE(support::parse_iso8601_z("2026-03-04T05:06:07ZZ").has_value());
    EXPECT_FALSE(support::parse_iso8601_z("Z").has_value());
}

}  // namespace
