/*
 * Exercises Tervan::ParseJson and Tervan::ParseJsonWithError on accepted and refused texts,
 * covering stray content, broken UTF-8, nesting depth and number precision. Case tables feed each
 * text into a fresh document and compare the outcome. A refused parse has to leave the document
 * null, so a caller does not see a half-built value.
 */
#include "tervan_base/json/JsonParse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// The innermost container stays empty, so the nesting equals the depth asked for: depth 2 with
// square brackets gives "[[]]".
std::string Nested(int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(ParseJsonTest, AcceptsExactlyOneValue) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"{\"a\":[1,2.5,\"x\",null,true]}", true},
        {" \t\r\n 7 \n", true},
        {"", false},
        {"   ", false},
        {"{} {}", false},
        {"{\"a\":}", false},
        {"[1,2", false},
        {"\"unterminated", false},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        EXPECT_EQ(Tervan::ParseJson(document, c.text), c.accepted) << c.text;
        if (!c.accepted) {
            EXPECT_TRUE(document.IsNull());
        }
    }
}

TEST(ParseJsonTest, RefusesStringsThatAreNotValidUtf8AsBytesOrThroughEscapes) {
    using Tervan::JsonParseError;
    struct Case {
        const char* name;
        std::string text;
        JsonParseError error;
    };
    const Case cases[] = {
        {"escaped pair", R"({"a":"\ud83d\ude00"})", JsonParseError::None},
        {"escaped zero", R"({"a":"\u0000"})", JsonParseError::None},
        {"raw multi-byte", "{\"a\":\"\xC3\xA9\xE2\x82\xAC\"}", JsonParseError::None},
        {"lone low surrogate", R"({"a":"x\udc00"})", JsonParseError::InvalidUtf8},
        {"lone high surrogate", R"({"a":"\ud800"})", JsonParseError::InvalidUtf8},
        {"reversed pair", R"({"a":"\udc00\ud800"})", JsonParseError::InvalidUtf8},
        {"surrogate in a name", R"({"\udfff":1})", JsonParseError::InvalidUtf8},
        {"raw 0xFF", "{\"a\":\"\xFF\"}", JsonParseError::InvalidUtf8},
        {"raw encoded surrogate", "[\"\xED\xB0\x80\"]", JsonParseError::InvalidUtf8},
        {"overlong slash", "[\"\xC0\xAF\"]", JsonParseError::InvalidUtf8},
        {"cut sequence", "[\"\xE2\x82\"]", JsonParseError::InvalidUtf8},
        {"raw byte outside a string", "[1]\xFF", JsonParseError::NotJson},
        {"too deep", Nested(Tervan::kMaxJsonDepth + 1, '[', ']'), JsonParseError::TooDeep},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        EXPECT_EQ(Tervan::ParseJsonWithError(document, c.text), c.error) << c.name;
        // The two entry points must agree: the plain one returns true exactly when the other
        // reports None.
        EXPECT_EQ(Tervan::ParseJson(document, c.text), c.error == JsonParseError::None) << c.name;
        if (c.error != JsonParseError::None) {
            EXPECT_TRUE(document.IsNull()) << c.name;
        }
    }
}

TEST(ParseJsonTest, KeepsTheParsedValue) {
    rapidjson::Document document;
    ASSERT_TRUE(Tervan::ParseJson(document, "{\"a\":{\"b\":[1,\"two\"]}}"));
    EXPECT_EQ(document["a"]["b"][1].GetString(), std::string("two"));
}

TEST(ParseJsonTest, RefusesNestingDeeperThanTheLimit) {
    rapidjson::Document document;
    EXPECT_TRUE(Tervan::ParseJson(document, Nested(Tervan::kMaxJsonDepth, '[', ']')));
    EXPECT_FALSE(Tervan::ParseJson(document, Nested(Tervan::kMaxJsonDepth + 1, '[', ']')));
    // Deep enough to overflow a recursive parser: refused early, without a crash.
    EXPECT_FALSE(Tervan::ParseJson(document, Nested(1000000, '[', ']')));
    std::string objects;
    // The inclusive bound opens one object more than the limit, so a limit of 2 would give
    // {"k":{"k":{"k":1}}}. This shows that objects count towards depth just as arrays do.
    for (int i = 0; i <= Tervan::kMaxJsonDepth; ++i) {
        objects += "{\"k\":";
    }
    objects += "1" + std::string(Tervan::kMaxJsonDepth + 1, '}');
    EXPECT_FALSE(Tervan::ParseJson(document, objects));
    // The first parse in this test filled the document with an array, so null here means a refusal
    // also drops a value held from before.
    EXPECT_TRUE(document.IsNull());
}

// Numbers read back exactly as the standard conversion reads them (times carry 16-17 significant digits).
TEST(ParseJsonTest, ReadsNumbersAtFullPrecision) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> values(-1e16, 1e16);
    for (int i = 0; i < 500; ++i) {
        char text[64];
        // Seventeen significant digits are enough to identify any double, which is why the
        // comparison below can ask for exact equality instead of a tolerance.
        std::snprintf(text, sizeof text, "%.17g", values(random) / 3.0);
        rapidjson::Document document;
        ASSERT_TRUE(Tervan::ParseJson(document, text)) << text;
        ASSERT_EQ(document.GetDouble(), std::strtod(text, nullptr)) << text;
    }
}

TEST(ParseJsonTest, SiblingsDoNotAddDepth) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) {
        // Every element opens two arrays and closes them again, so the text opens 2001 arrays yet
        // is never more than 3 deep. A depth count that failed to drop on closing would keep
        // climbing.
        text += (i ? ",[[]]" : "[[]]");
    }
    text += "]";
    rapidjson::Document document;
    EXPECT_TRUE(Tervan::ParseJson(document, text));
    EXPECT_EQ(document.Size(), 1000u);
}

} // namespace
