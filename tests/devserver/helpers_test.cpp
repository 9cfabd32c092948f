// The server's small parsers, as tables: what the list filters and ids accept.

#include <gtest/gtest.h>

#include "local_time.h"
#include "text.h"

namespace {

TEST(LocalFilter, AcceptedFormsAndTheirBounds) {
    struct Row {
        const char* in;
        bool end_of_day;
        const char* out;
    };
    // end_of_day fills in only what the input leaves out: "10:15" becomes 10:15:00 or 10:15:59,
    // and a bare date its first or last second. A time with seconds stays as it is, whatever the
    // flag.
    for (const Row& r : {
             Row{"2026-02-03T10:15:30", false, "2026-02-03T10:15:30"},
             Row{"2026-02-03 10:15:30", true, "2026-02-03T10:15:30"},
             Row{"2026-02-03T10:15", false, "2026-02-03T10:15:00"},
             Row{"2026-02-03T10:15", true, "2026-02-03T10:15:59"},
             Row{"2026-02-03", false, "2026-02-03T00:00:00"},
             Row{"2026-02-03", true, "2026-02-03T23:59:59"},
             Row{"2024-02-29", false, "2024-02-29T00:00:00"},
         }) {
        EXPECT_EQ(devserver::parse_local_filter(r.in, r.end_of_day),
                  std::optional<std::string>(r.out))
            << r.in;
    }
}

// Besides incomplete forms, zones and fractions, this covers dates that look right but do not
// exist: 2025-02-29 is refused while the leap day 2024-02-29 is accepted above.
TEST(LocalFilter, RefusedForms) {
    for (const char* in :
         {"", "2026", "2026-2-3", "2026-02-03T", "2026-02-03T10", "2026-02-03T10:15:30Z",
          "2026-02-03T10:15:30+02:00", "2026-02-03T10:15:30.5", "2025-02-29", "2026-04-31",
          "2026-00-10", "2026-02-03T24:00:00", "2026-02-03T10:60", "2026-02-03T10:15:60",
          "2026/02/03", "hoy", "2026-02-03X10:15"}) {
        EXPECT_EQ(devserver::parse_local_filter(in, false), std::nullopt) << in;
    }
}

TEST(Ids, DigitsOnlyWithinInt64) {
    EXPECT_EQ(devserver::parse_id("1"), 1);
    EXPECT_EQ(devserver::parse_id("007"), 7);
    EXPECT_EQ(devserver::parse_id("9223372036854775807"), INT64_MAX);
    // 9223372036854775808 is one more than INT64_MAX and must be refused, not wrapped to a
    // negative id. The last entry is a digit outside ASCII.
    for (const char* in : {"", "-1", "+1", " 1", "1 ", "1.0", "0x10", "9223372036854775808", "١"}) {
        EXPECT_EQ(devserver::parse_id(in), std::nullopt) << in;
    }
}

TEST(Search, EveryWordFoldedAnywhere) {
    const std::string hay = "José Luis Muñoz Paredes 1712345671 jose.munoz@instituto.example";
    // Case and accents are ignored, word order does not matter, and the double blank adds no empty
    // word.
    for (const char* q :
         {"jose", "JOSÉ MUÑOZ", "munoz  luis", "1712", "@instituto", "PAREDES jose"}) {
        EXPECT_TRUE(devserver::contains_all_words(hay, q)) << q;
    }
    // One missing word is enough to fail, and % and _ are plain characters here, not wildcards.
    for (const char* q : {"jose perez", "%", "_", "jos%", "' OR '1'='1", "muñozz"}) {
        EXPECT_FALSE(devserver::contains_all_words(hay, q)) << q;
    }
}

TEST(Utf8, ValidityChecks) {
    EXPECT_TRUE(devserver::is_valid_utf8("Ñandú €"));
    // In order: a byte UTF-8 never uses, a cut-off sequence, an overlong slash, a surrogate
    // (U+D800) and a value past U+10FFFF.
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(devserver::is_valid_utf8(bad)) << bad;
    }
}

}  // namespace
