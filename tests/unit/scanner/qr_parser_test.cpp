/*
 * Checks how a user id is read out of the text of a QR code. A table of payloads runs through one
 * parameterised test, and a digit run too long for any code is built separately. The id is the run
 * of ASCII digits directly after the marker path, whatever the case of its letters; no such run,
 * or one beyond int64, gives nullopt.
 */
#include "scanner/qr_parser.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using scanner::try_parse_user_id;

struct PayloadCase {
    const char* name;
    std::string text;
    std::optional<std::int64_t> id;
};

class PayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, ExtractsTheUserId) {
    const PayloadCase& c = GetParam();
    EXPECT_EQ(try_parse_user_id(c.text), c.id) << c.text;
}

// With two markers the first one followed by digits wins: "abc" after the first gives 7 from the
// second, while 12 is taken before 34 is reached. Overflow is judged by value and not by length,
// so sixty zeros and 17 still give 17.
const PayloadCase kCases[] = {
    {"empty", "", std::nullopt},
    {"blank", " \t\r\n ", std::nullopt},
    {"bare_marker_id", "Usertbs/Verifydata/123", 123},
    {"url_around", "https://carnet.example.edu/Usertbs/Verifydata/123?x=9#frag", 123},
    {"surrounding_spaces", "  Usertbs/Verifydata/123 \n", 123},
    {"case_mix_leading_zeros", "https://h/uSERTBS/vERIFYdata/0042?t=1", 42},
    {"zero_is_an_id", "Usertbs/Verifydata/0", 0},
    {"first_marker_without_digits", "Usertbs/Verifydata/abc/Usertbs/Verifydata/7", 7},
    {"marker_twice_in_a_row", "Usertbs/Verifydata/12Usertbs/Verifydata/34", 12},
    {"second_half_only", "Verifydata/123", std::nullopt},
    {"doubled_slash", "Usertbs//Verifydata/123", std::nullopt},
    {"minus_sign", "Usertbs/Verifydata/-5", std::nullopt},
    {"marker_at_end", "https://h/Usertbs/Verifydata/", std::nullopt},
    {"space_before_digits", "Usertbs/Verifydata/ 5", std::nullopt},
    {"no_marker", "123456", std::nullopt},
    {"int64_max", "Usertbs/Verifydata/9223372036854775807", INT64_C(9223372036854775807)},
    {"int64_overflow", "Usertbs/Verifydata/9223372036854775808", std::nullopt},
    {"long_zero_run", "Usertbs/Verifydata/" + std::string(60, '0') + "17", 17},
    {"non_ascii_digits", "Usertbs/Verifydata/\xd9\xa3", std::nullopt},
    {"utf8_around", "Cédula — Usertbs/Verifydata/55 ñ", 55},
};

INSTANTIATE_TEST_SUITE_P(Table, PayloadTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Payload, DigitRunLongerThanAQrCodeHoldsGivesNoIdWithoutCrashing) {
    // A QR code carries up to 7,089 digits; the parse must neither recurse per digit nor
    // wrap around.
    const std::string text =
        std::string(5000, 'x') + "Usertbs/Verifydata/" + std::string(100000, '9');
    EXPECT_EQ(try_parse_user_id(text), std::nullopt);
}

}  // namespace
