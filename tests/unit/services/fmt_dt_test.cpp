/*
 * Runs one table of JSON values through _fmt_dt twice, with the default cut and with a cut of 16.
 * Values that read as ISO 8601 come out as day, month, year, hour and minute, and other text comes
 * out cut to length. A new case needs only a new row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/export.h"

namespace {

using exporting::_fmt_dt;
using exporting::Json;

struct Case {
    Json value;
    std::string expected;        // with the export's cut of 19
    std::string expected_cut16;  // as the records panel shows it
};

TEST(FmtDt, ServerTimesAndNearMisses) {
    // The formatted form, such as "05/03/2020 14:07", has exactly 16 characters, so neither cut
    // shortens it. Only the rows that are not read as dates tell the two cuts apart:
    // "2023-02-29T10:00:00" has 19 characters and loses ":00" at 16.
    const std::vector<Case> cases{
        // Nothing to show.
        {Json(), "", ""},
        {"", "", ""},
        {false, "", ""},
        {0, "", ""},
        {0.0, "", ""},
        // Read as ISO 8601: the value's own fields, offset ignored, seconds dropped.
        {"2020-03-05T14:07:09Z", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"2020-03-05T14:07:09-05:00", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"2020-03-05T23:59:59+14:00", "05/03/2020 23:59", "05/03/2020 23:59"},
        {"2020-03-05T14:07:09.5Z", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"2020-03-05T14:07:09.123456789", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"2020-03-05T14:07", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"2020-03-05 14:07:09", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"2020-03-05", "05/03/2020 00:00", "05/03/2020 00:00"},
        {"20200305T140709Z", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"20200305T140709+0530", "05/03/2020 14:07", "05/03/2020 14:07"},
        {"2024-02-29T00:00:00Z", "29/02/2024 00:00", "29/02/2024 00:00"},
        // Not ISO 8601: the text before "Z" was replaced, cut by characters.
        {"05/03/2020 14:07:09", "05/03/2020 14:07:09", "05/03/2020 14:07"},
        {"05/03/2020 14:07:09.250", "05/03/2020 14:07:09", "05/03/2020 14:07"},
        {"2023-02-29T10:00:00Z", "2023-02-29T10:00:00", "2023-02-29T10:00"},
        {"2020-03-05T24:00:00", "2020-03-05T24:00:00", "2020-03-05T24:00"},
        {"2020-03-05T14:07:09ZZ", "2020-03-05T14:07:09", "2020-03-05T14:07"},
        {"2020-03-05Z", "2020-03-05Z", "2020-03-05Z"},
        {"2020-3-5", "2020-3-5", "2020-3-5"},
        {"ayer", "ayer", "ayer"},
        {"mañana—pasado mañana—después", "mañana—pasado mañan", "mañana—pasado ma"},
        {true, "true", "true"},
    };
    for (const Case& c : cases) {
        // The row's JSON is printed on failure, since the loop gives the rows no names of their
        // own.
        EXPECT_EQ(_fmt_dt(c.value), c.expected) << c.value.dump();
        EXPECT_EQ(_fmt_dt(c.value, 16), c.expected_cut16) << c.value.dump();
    }
}

}  // namespace
