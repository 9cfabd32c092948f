// The RapidJSON bridge and the file form written straight from RapidJSON values: both
// must give exactly what the nlohmann path gives, since the offline store is read back
// by the same rules as every other file.

#include "support/rj_file_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using support::Json;

namespace {

struct Case {
    const char* name;
    Json value;
};

std::vector<Case> file_form_cases() {
    Json deep = "hoja";
    // Deeper than the ready-made line starts the writer copies.
    for (int i = 0; i < 12; ++i) deep = Json::array({Json{{"n", i}, {"in", deep}}});
    return {
        {"empty object", Json::object()},
        {"empty array", Json::array()},
        {"scalars", Json::array({nullptr, true, false, 0, -1, 42})},
        {"integer limits", Json::array({std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::uint64_t>::max()})},
        {"fractions", Json::array({0.1, -2.5, 1e300, 5e-324, -0.0, 3.0})},
        {"escapes", Json::array({"\"", "\\", "\b\f\n\r\t", std::string("\x01\x1f\x7f", 3),
                                 std::string("a\0b", 3), "/"})},
        // An escape at every position of an eight-byte word and past it.
        {"escape positions",
         [] {
             Json a = Json::array();
             for (int i = 0; i < 20; ++i)
                 a.push_back(std::string(static_cast<std::size_t>(i), 'x') + "\"" + "yyyyyyyyy");
             return a;
         }()},
        {"non-ASCII",
         Json{{"fullname", "Ñandú Pérez"}, {"ci", "1.234.567-8"}, {"nota", "años · ✓ 𝄞"}}},
        {"member order kept", Json{{"z", 1}, {"a", 2}, {"m", Json{{"y", 1}, {"b", 2}}}}},
        {"empty members", Json{{"", ""}, {"o", Json::object()}, {"l", Json::array()}}},
        {"deep", deep},
    };
}

TEST(RjFileText, WritesWhatTheNlohmannPathWrites) {
    for (const auto& c : file_form_cases()) {
        SCOPED_TRACE(c.name);
        rapidjson::Document doc;
        rapidjson::Value v = support::to_rj(c.value, doc.GetAllocator());
        EXPECT_EQ(support::to_file_text(v), support::to_file_text(c.value));
    }
}

TEST(RjFileText, AReusedBufferLeavesNothingOfItsOldText) {
    rapidjson::Document doc;
    const Json small = Json{{"a", 1}};
    const std::string longer = support::to_file_text(Json{{"a", std::string(10000, 'q')}});
    const std::string text =
        support::to_file_text(support::to_rj(small, doc.GetAllocator()), longer, 16);
    EXPECT_EQ(text, support::to_file_text(small));
}

TEST(RjBridge, RoundTripKeepsValuesAndNumberKinds) {
    for (const auto& c : file_form_cases()) {
        SCOPED_TRACE(c.name);
        rapidjson::Document doc;
        const Json back = support::from_rj(support::to_rj(c.value, doc.GetAllocator()));
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(back.dump(), c.value.dump());
    }
    // The kinds nlohmann's parser gives for the same text.
    rapidjson::Document doc;
    doc.Parse("[1, -1, 18446744073709551615, 1.5]");
    ASSERT_FALSE(doc.HasParseError());
    const Json j = support::from_rj(doc);
    const Json expected = Json::parse("[1, -1, 18446744073709551615, 1.5]");
    ASSERT_EQ(j.size(), expected.size());
    for (std::size_t i = 0; i < j.size(); ++i) EXPECT_EQ(j[i].type(), expected[i].type()) << i;
}

TEST(RjBridge, ValuesWithNoJsonFormBecomeNullAndBadBytesAreReplaced) {
    rapidjson::Document doc;
    auto& a = doc.GetAllocator();
    const Json in = Json{{"inf", std::numeric_limits<double>::infinity()},
                         {"nan", std::nan("")},
                         {std::string("k\xff"), std::string("a\xc3") + "b"},
                         {"bin", Json::binary({1, 2})}};
    const Json out = support::from_rj(support::to_rj(in, a));
    EXPECT_EQ(out, (Json{{"inf", nullptr},
                         {"nan", nullptr},
                         {"k\xEF\xBF\xBD",
                          "a\xEF\xBF\xBD"
                          "b"},
                         {"bin", nullptr}}));
    // The same replacement the file form makes for a text that reaches it unconverted.
    EXPECT_EQ(support::from_rj(support::rj_text("a\xc3", a)).get<std::string>(),
              Json::parse(support::to_file_text(Json("a\xc3"))).get<std::string>());
}

}  // namespace
