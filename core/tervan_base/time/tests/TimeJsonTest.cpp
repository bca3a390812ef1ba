/*
 * Pins down the JSON form of times, time ranges, sampling configurations and sample intervals,
 * both as written and as read back. A range holds two times and a sampling configuration holds
 * one, so what a time accepts or refuses decides part of what those two accept. Times travel as
 * floating-point numbers and are exact only as far as a double reaches, while interval ends travel
 * as 64-bit integers. Refusals come in two kinds, the schema error and a std::runtime_error that
 * says which number type was expected. The tests share no state: each builds its own documents.
 */
#include "TimeTestSupport.h"

#include "support/JsonTestSupport.h"
#include "tervan_base/time/TimeJson.h"

#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace {

using TestSupport::Parse;
using TestSupport::ExpectThrows;
using TestSupport::ExpectSchemaInvalid;

using Tervan::GraphTime;
using Tervan::JsonToString;
using Tervan::SampleInterval;
using Tervan::SamplingConfiguration;
using Tervan::TimeRange;

using TimeTest::kMax;
using TimeTest::kMin;

// Each member is read as a double and defaults to 0 when absent. Milliseconds are cut toward zero,
// so -1.9 gives -1 and not -2. The two are then added and split again so that both parts carry the
// same sign: 5 and -0.25 make 4.75, hence 4 and 0.75. Of a repeated member the first counts, and
// unknown members are ignored.
TEST(GraphTimeJsonTest, ReadsAndNormalises) {
    struct Case {
        const char* json;
        std::optional<GraphTime::Parts> parts; // empty: refused with "json schema invalid"
    };
    // The limits turn on double spacing: 9223372036854774784 is 2^63 - 1024, the largest double
    // below 2^63. Adding 1023.5 gives 2^63 - 1 and a half, which still fits as kMax and 0.5, while
    // 1024.5 carries the whole part to 2^63 and is refused. At the lower end, kMin plus 0.5 moves
    // toward zero, so it becomes kMin + 1 and -0.5.
    const Case cases[] = {
        {R"({"unixTimeMilliseconds":5,"fractionalMilliseconds":-0.25})", GraphTime::Parts(4, 0.75)},
        {R"({"fractionalMilliseconds":2.5})", GraphTime::Parts(2, 0.5)},
        {R"({"unixTimeMilliseconds":1.5})", GraphTime::Parts(1, 0.0)}, // the half millisecond is lost
        {R"({"unixTimeMilliseconds":-1.9,"fractionalMilliseconds":0})", GraphTime::Parts(-1, 0.0)},
        {"{}", GraphTime::Parts(0, 0.0)},
        {R"({"other":1,"unixTimeMilliseconds":7,"unixTimeMilliseconds":9})", GraphTime::Parts(7, 0.0)},
        {R"({"unixTimeMilliseconds":1700000000123.0,"fractionalMilliseconds":0.5})",
         GraphTime::Parts(1700000000123, 0.5)},
        {R"({"unixTimeMilliseconds":-9223372036854775808})", GraphTime::Parts(kMin, 0.0)},
        {R"({"unixTimeMilliseconds":-9223372036854775808,"fractionalMilliseconds":0.5})",
         GraphTime::Parts(kMin + 1, -0.5)},
        {R"({"unixTimeMilliseconds":9223372036854774784,"fractionalMilliseconds":1023.5})",
         GraphTime::Parts(kMax, 0.5)},
        // Milliseconds outside the 64-bit range, directly or with the whole part carried from the fraction.
        {R"({"unixTimeMilliseconds":9223372036854775807})", std::nullopt}, // read as a double: 2^63
        {R"({"unixTimeMilliseconds":18446744073709551615})", std::nullopt},
        {R"({"unixTimeMilliseconds":1e19})", std::nullopt},
        {R"({"unixTimeMilliseconds":-1e19})", std::nullopt},
        {R"({"unixTimeMilliseconds":9223372036854774784,"fractionalMilliseconds":1024.5})", std::nullopt},
        {R"({"unixTimeMilliseconds":-9223372036854775808,"fractionalMilliseconds":-1.5})", std::nullopt},
        {R"({"fractionalMilliseconds":1e300})", std::nullopt},
        {R"({"fractionalMilliseconds":-1e19})", std::nullopt},
        // Members that are not numbers, and values that are not objects.
        {R"({"unixTimeMilliseconds":"5"})", std::nullopt},
        {R"({"fractionalMilliseconds":null})", std::nullopt},
        {R"({"unixTimeMilliseconds":[1]})", std::nullopt},
        {"[]", std::nullopt},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {R"("1970")", std::nullopt},
    };
    // Every text goes through the free function and the GraphTime constructor, so the two ways in
    // must agree on results as well as refusals.
    for (const auto& c : cases) {
        const rapidjson::Document document = Parse(c.json);
        if (c.parts) {
            EXPECT_EQ(Tervan::GraphTimeFromJson(document).ToParts(), *c.parts) << c.json;
            EXPECT_EQ(GraphTime(document).ToParts(), *c.parts) << c.json;
        } else {
            ExpectSchemaInvalid([&] { Tervan::GraphTimeFromJson(document); }, c.json);
            // The braces matter: as a statement, GraphTime(document); would declare a new variable
            // called document instead of reading the captured one.
            ExpectSchemaInvalid([&] { GraphTime{document}; }, c.json);
        }
    }
}

// Standard JSON text has no spelling for NaN or infinity, so the document is built in memory.
// Either member alone is enough to have the time refused.
TEST(GraphTimeJsonTest, RefusesNumbersThatAreNotFinite) {
    for (const char* member : {"unixTimeMilliseconds", "fractionalMilliseconds"}) {
        for (double number :
             {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
            rapidjson::Document document;
            document.SetObject();
            // StringRef stores the name without copying it, which is fine here because the names
            // are string literals and outlive the document.
            document.AddMember(rapidjson::StringRef(member), rapidjson::Value(number), document.GetAllocator());
            ExpectSchemaInvalid([&] { Tervan::GraphTimeFromJson(document); }, member);
        }
    }
}

TEST(GraphTimeJsonTest, WritesBothPartsAsFloatingPoint) {
    // This document only lends its allocator to the values written below and stays empty itself.
    rapidjson::Document document;
    EXPECT_EQ(JsonToString(Tervan::GraphTimeToJson(GraphTime::FromParts({4, 0.75}), document.GetAllocator()), false),
              R"({"unixTimeMilliseconds":4.0,"fractionalMilliseconds":0.75})");
    EXPECT_EQ(JsonToString(Tervan::GraphTimeToJson(GraphTime(), document.GetAllocator()), false),
              R"({"unixTimeMilliseconds":0.0,"fractionalMilliseconds":0.0})");
    // The parts form writes what it is given, without normalising.
    EXPECT_EQ(JsonToString(Tervan::GraphTimeToJson(GraphTime::Parts(5, -0.25), document.GetAllocator()), false),
              R"({"unixTimeMilliseconds":5.0,"fractionalMilliseconds":-0.25})");
}

// 2^53 (9007199254740992) is the last point up to which a double holds each whole number; 2^53 + 1
// would already come back as 2^53. Larger milliseconds can therefore be read and written, but not
// all of them return unchanged.
TEST(GraphTimeJsonTest, RoundTripsMillisecondsUpToTwoToThe53) {
    const GraphTime::Parts cases[] = {
        {0, 0.0},
        {1, 0.5},
        {-1, -0.5},
        {1700000000123, 0.456789},
        {9007199254740992, 0.25},
        {-9007199254740992, -0.25},
        {9007199254740991, 0.0},
    };
    for (const auto& parts : cases) {
        rapidjson::Document document;
        const GraphTime time = GraphTime::FromParts(parts);
        const rapidjson::Value value = Tervan::GraphTimeToJson(time, document.GetAllocator());
        EXPECT_EQ(Tervan::GraphTimeFromJson(value).ToParts(), time.ToParts());
        // Through text as well; the writer gives the shortest text that reads back exactly with a full-precision
        // parse.
        const std::string text = JsonToString(value, false);
        rapidjson::Document parsed;
        // RapidJSON's default parse trades accuracy for speed and may miss the last bits of a
        // fraction such as 0.456789, which would fail the exact comparisons below.
        parsed.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
        ASSERT_FALSE(parsed.HasParseError()) << text;
        const GraphTime back = Tervan::GraphTimeFromJson(parsed);
        EXPECT_EQ(back.ToParts(), time.ToParts()) << text;
        EXPECT_TRUE(back == time) << text;
    }
}

// Writing at a pointer creates the missing parents: the document starts as null and ends up with
// the object "a" around the time.
TEST(GraphTimeJsonTest, AtPointer) {
    rapidjson::Document document;
    Tervan::GraphTimeToJsonAt(document, "/a/t", GraphTime::FromParts({-1, -0.5}));
    EXPECT_EQ(JsonToString(document, false),
              R"({"a":{"t":{"unixTimeMilliseconds":-1.0,"fractionalMilliseconds":-0.5}}})");
    EXPECT_EQ(Tervan::GraphTimeFromJsonAt(document, "/a/t").ToParts(), GraphTime::Parts(-1, -0.5));
    // In turn: a missing member, a missing parent, a pointer without its leading slash, and one
    // that resolves to a number instead of an object. The reader reports them all alike, whereas
    // the writer has an error of its own for a malformed pointer.
    for (const char* pointer : {"/a/missing", "/b", "bad pointer", "/a/t/unixTimeMilliseconds"}) {
        ExpectSchemaInvalid([&] { Tervan::GraphTimeFromJsonAt(document, pointer); }, pointer);
    }
    ExpectThrows<std::runtime_error>([&] { Tervan::GraphTimeToJsonAt(document, "bad pointer", GraphTime()); },
                                     "invalid json pointer", "writer");
}

TEST(TimeRangeJsonTest, WritesAndReadsBothEnds) {
    rapidjson::Document document;
    // The begin lies after the end on purpose of the check: neither writing nor reading orders the
    // two, and they come back as given.
    const TimeRange range{GraphTime::FromParts({1, 0.5}), GraphTime::FromParts({-2, -0.25})};
    const std::string text = JsonToString(Tervan::TimeRangeToJson(range, document.GetAllocator()), false);
    EXPECT_EQ(text, R"({"begin":{"unixTimeMilliseconds":1.0,"fractionalMilliseconds":0.5},)"
                    R"("end":{"unixTimeMilliseconds":-2.0,"fractionalMilliseconds":-0.25}})");
    const TimeRange back = Tervan::TimeRangeFromJson(Parse(text));
    EXPECT_EQ(back.mBegin.ToParts(), range.mBegin.ToParts());
    EXPECT_EQ(back.mEnd.ToParts(), range.mEnd.ToParts());
    // Members are found by name, in any order.
    const TimeRange swapped = Tervan::TimeRangeFromJson(
        Parse(R"({"end":{"unixTimeMilliseconds":3},"begin":{"fractionalMilliseconds":0.5}})"));
    EXPECT_EQ(swapped.mBegin.ToParts(), GraphTime::Parts(0, 0.5));
    EXPECT_EQ(swapped.mEnd.ToParts(), GraphTime::Parts(3, 0.0));
}

TEST(TimeRangeJsonTest, RefusesOtherShapes) {
    // An empty object is a valid time (zero), so the first two texts fail only for the end they
    // lack. The last one fails because a time that is out of range makes the whole range
    // unreadable.
    for (const char* json : {R"({"begin":{}})", R"({"end":{}})", "{}", "[]", "1", "null", R"({"begin":{},"end":5})",
                             R"({"begin":{"unixTimeMilliseconds":1e30},"end":{}})"}) {
        const rapidjson::Document document = Parse(json);
        ExpectSchemaInvalid([&] { Tervan::TimeRangeFromJson(document); }, json);
    }
}

TEST(SamplingConfigurationJsonTest, WritesRateThenTimeOfSampleZero) {
    rapidjson::Document document;
    const SamplingConfiguration configuration{500e6, GraphTime::FromParts({1700000000123, 0.25})};
    const std::string text =
        JsonToString(Tervan::SamplingConfigurationToJson(configuration, document.GetAllocator()), false);
    EXPECT_EQ(text, R"({"sampleRate":500000000.0,"sampleZeroTime":)"
                    R"({"unixTimeMilliseconds":1700000000123.0,"fractionalMilliseconds":0.25}})");
    EXPECT_TRUE(Tervan::SamplingConfigurationFromJson(Parse(text)) == configuration);
    // The default (rate 0) round-trips too.
    const std::string defaultText =
        JsonToString(Tervan::SamplingConfigurationToJson(SamplingConfiguration(), document.GetAllocator()), false);
    EXPECT_TRUE(Tervan::SamplingConfigurationFromJson(Parse(defaultText)) == SamplingConfiguration());
    // Any number form for the rate.
    const SamplingConfiguration integerRate = Tervan::SamplingConfigurationFromJson(
        Parse(R"({"sampleZeroTime":{"unixTimeMilliseconds":2},"sampleRate":44100})"));
    // The rate was written as the integer 44100, which the double reader converts.
    EXPECT_EQ(integerRate.mSampleRate, 44100.0);
    EXPECT_EQ(integerRate.mSampleZeroTime.ToParts(), GraphTime::Parts(2, 0.0));
}

// The rate is read before the time: "[]" and "5" fail with the double reader's error, not the
// schema one. The schema cases therefore all carry a usable rate, so that the time is what gets
// refused.
TEST(SamplingConfigurationJsonTest, RefusesOtherShapes) {
    struct Case {
        const char* json;
        bool schema; // "json schema invalid"; otherwise the double reader's runtime error
    };
    const Case cases[] = {
        {R"({"sampleZeroTime":{}})", false},
        {R"({"sampleRate":"1000","sampleZeroTime":{}})", false},
        {R"({"sampleRate":null,"sampleZeroTime":{}})", false},
        {"[]", false},
        {"5", false},
        {R"({"sampleRate":1000})", true},
        {R"({"sampleRate":1000,"sampleZeroTime":[]})", true},
        {R"({"sampleRate":1000,"sampleZeroTime":{"unixTimeMilliseconds":1e20}})", true},
    };
    for (const auto& c : cases) {
        const rapidjson::Document document = Parse(c.json);
        if (c.schema) {
            ExpectSchemaInvalid([&] { Tervan::SamplingConfigurationFromJson(document); }, c.json);
        } else {
            ExpectThrows<std::runtime_error>([&] { Tervan::SamplingConfigurationFromJson(document); },
                                             "json value is not a double", c.json);
        }
    }
    // A rate that is not finite is still a double, so it gets past that reader and is refused with
    // the schema error instead.
    for (double rate : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        rapidjson::Document document = Parse(R"({"sampleZeroTime":{}})");
        document.AddMember("sampleRate", rapidjson::Value(rate), document.GetAllocator());
        ExpectSchemaInvalid([&] { Tervan::SamplingConfigurationFromJson(document); }, "rate not finite");
    }
}

TEST(SampleIntervalJsonTest, WritesAndReadsSignedIntegers) {
    rapidjson::Document document;
    // Both extremes must survive digit for digit. Through a double, kMax would turn into 2^63,
    // which no longer fits.
    const SampleInterval interval{kMin, kMax};
    const std::string text = JsonToString(Tervan::IntervalToJson(interval, document.GetAllocator()), false);
    EXPECT_EQ(text, R"({"begin":-9223372036854775808,"end":9223372036854775807})");
    EXPECT_EQ(Tervan::IntervalFromJson(Parse(text)), interval);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(Tervan::IntervalFromJson(Parse(R"({"end":5,"begin":-3})")), (SampleInterval{-3, 5}));
}

// Only integers within the signed 64-bit range are taken: 1.0 is refused although it is whole, and
// 9223372036854775808 is one past the maximum.
TEST(SampleIntervalJsonTest, RefusesOtherShapes) {
    for (const char* json : {R"({"begin":1})", R"({"end":1})", R"({"begin":1.0,"end":2})",
                             R"({"begin":1,"end":9223372036854775808})", R"({"begin":"1","end":2})"}) {
        const rapidjson::Document document = Parse(json);
        ExpectThrows<std::runtime_error>([&] { Tervan::IntervalFromJson(document); }, "json value is not an int64_t",
                                         json);
    }
    // Unlike a sampling configuration, an interval refuses a value that is not an object with the
    // schema error, before the integer reader has its say.
    for (const char* json : {"[1,2]", "1", "null"}) {
        const rapidjson::Document document = Parse(json);
        ExpectSchemaInvalid([&] { Tervan::IntervalFromJson(document); }, json);
    }
}

} // namespace
