/*
 * Pins down how the two measurement records are built, sized, written to JSON and read back, to
 * the exact text and the exact error message. The fixture's helpers go from record to compact text
 * and from text to a typed record, so a test can compare whichever side matters. The ExpectEqual
 * overloads build on one another, from a tolerance value up to a whole result, and FullResult
 * supplies the distinct values that they compare. The last test leaves the directly called
 * converters behind and lets a registry pick them by type.
 */
#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementDataJsonConverter.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "graph/records/measurement/MeasurementRequestDataJsonConverter.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"

#include "support/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using Tervan::ConverterRegistry;
using Tervan::GraphTime;
using Tervan::TimeRange;
using Tervan::ToleranceValue;
using Tervan::Graph::MeasurementData;
using Tervan::Graph::MeasurementDataJsonConverter;
using Tervan::Graph::MeasurementRequestData;
using Tervan::Graph::MeasurementRequestDataJsonConverter;
using Tervan::Graph::PeriodMeasurement;
using Tervan::Graph::RiseFallTimeMeasurement;
using Tervan::Graph::ValueAtTime;
using Tervan::Graph::WidthMeasurement;
using TestSupport::Compact;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;

// The zero time exactly as the writer puts it out, with both parts as doubles. It serves as
// expected output and as valid input, so it has to follow any change in the time format.
constexpr const char* kZeroTime = R"({"unixTimeMilliseconds":0.0,"fractionalMilliseconds":0.0})";

// Passes both parts on unchanged; a time before zero is given with both parts negative, as in
// Time(-5, -0.5).
GraphTime Time(int64_t milliseconds, double fraction) {
    return GraphTime::FromParts({milliseconds, fraction});
}

// Gives the end a fraction of 0.5 and the begin none, so Range(100, 101) runs from {100, 0.0} to
// {101, 0.5}. A reader or writer that mixed up the ends or dropped the fraction would therefore
// show.
TimeRange Range(int64_t begin, int64_t end) {
    return TimeRange{Time(begin, 0.0), Time(end, 0.5)};
}

// Compares the doubles exactly, with no margin: a number that has been written and read again must
// come back equal, not merely close.
void ExpectEqual(const ToleranceValue& expected, const ToleranceValue& actual) {
    EXPECT_EQ(expected.mValue, actual.mValue);
    EXPECT_EQ(expected.mPlusOrMinus, actual.mPlusOrMinus);
}

// A failure here tells only that the ranges differ, not by how much; inside a result, the trace
// set by the overload for optionals names the measurement concerned.
void ExpectEqual(const TimeRange& expected, const TimeRange& actual) {
    EXPECT_TRUE(expected == actual);
}

void ExpectEqual(const ValueAtTime& expected, const ValueAtTime& actual) {
    ExpectEqual(expected.mValue, actual.mValue);
    EXPECT_TRUE(expected.mTime == actual.mTime);
}

void ExpectEqual(const WidthMeasurement& expected, const WidthMeasurement& actual) {
    ExpectEqual(expected.mWidth, actual.mWidth);
    ExpectEqual(expected.mGraphInterval, actual.mGraphInterval);
}

void ExpectEqual(const PeriodMeasurement& expected, const PeriodMeasurement& actual) {
    ExpectEqual(expected.mPeriod, actual.mPeriod);
    ExpectEqual(expected.mFrequency, actual.mFrequency);
    ExpectEqual(expected.mDutyCycle, actual.mDutyCycle);
    ExpectEqual(expected.mGraphInterval, actual.mGraphInterval);
}

void ExpectEqual(const RiseFallTimeMeasurement& expected, const RiseFallTimeMeasurement& actual) {
    ExpectEqual(expected.mRiseFallTime, actual.mRiseFallTime);
    ExpectEqual(expected.mTenPercentValue, actual.mTenPercentValue);
    ExpectEqual(expected.mNinetyPercentValue, actual.mNinetyPercentValue);
    ExpectEqual(expected.mGraphInterval, actual.mGraphInterval);
}

// Compares presence first and the content only when both sides hold one. The overloads for the
// measurement types must stay above this template: those types live in other namespaces, so
// argument-dependent lookup would not find an overload declared further down in this unnamed
// namespace.
template <typename T>
void ExpectEqual(const std::optional<T>& expected, const std::optional<T>& actual, const char* name) {
    SCOPED_TRACE(name);
    // The assertion leaves just this function, so an empty optional is not dereferenced below
    // while the caller still goes on to the remaining measurements.
    ASSERT_EQ(expected.has_value(), actual.has_value());
    if (expected) {
        ExpectEqual(*expected, *actual);
    }
}

// Passes the JSON member names along as labels, so a failure points straight to the member in the
// text. The type id is not compared here.
void ExpectEqual(const MeasurementData& expected, const MeasurementData& actual) {
    EXPECT_EQ(expected.mId, actual.mId);
    EXPECT_TRUE(expected.mCursorTime == actual.mCursorTime);
    ExpectEqual(expected.mCursorValue, actual.mCursorValue, "cursorValue");
    ExpectEqual(expected.mMinValue, actual.mMinValue, "minValue");
    ExpectEqual(expected.mMaxValue, actual.mMaxValue, "maxValue");
    ExpectEqual(expected.mWidth, actual.mWidth, "width");
    ExpectEqual(expected.mPeriod, actual.mPeriod, "period");
    ExpectEqual(expected.mRiseFallTime, actual.mRiseFallTime, "riseFallTime");
}

// A result with every measurement engaged, each value distinct so that a swapped member shows.
MeasurementData FullResult() {
    MeasurementData result;
    result.mId = 42;
    result.mCursorTime = Time(1700000000000, 0.25);
    result.mCursorValue = ToleranceValue{1.5, 0.0};
    // The one tolerance in this result that is not 0, so a plusOrMinus lost on the way shows up
    // here.
    result.mMinValue = ValueAtTime{ToleranceValue{-3.0, 0.125}, Time(10, 0.0)};
    result.mMaxValue = ValueAtTime{ToleranceValue{7.0, 0.0}, Time(20, 0.75)};
    result.mWidth = WidthMeasurement{ToleranceValue{0.001, 0.0}, Range(100, 101)};
    // The numbers agree with each other and with the width above: a period of 0.002 s gives 1 /
    // 0.002 = 500 Hz, and a pulse of 0.001 s takes 0.001 / 0.002 = 0.5 of it.
    result.mPeriod = PeriodMeasurement{ToleranceValue{0.002, 0.0}, ToleranceValue{500.0, 0.0}, ToleranceValue{0.5, 0.0},
                                       Range(200, 202)};
    result.mRiseFallTime = RiseFallTimeMeasurement{ToleranceValue{1e-06, 0.0}, ToleranceValue{10.0, 0.0},
                                                   ToleranceValue{90.0, 0.0}, Range(300, 301)};
    return result;
}

// Calls the converters directly. The registry stays empty and is passed because the interface asks
// for one; a test that needs a registry to choose a converter has to fill its own.
class MeasurementRecordsTest : public ::testing::Test {
protected:
    std::string WriteRequest(const MeasurementRequestData& request) {
        return Compact(mRequestConverter.ToJson(request, mRegistry));
    }
    std::string WriteResult(const MeasurementData& result) {
        return Compact(mResultConverter.ToJson(result, mRegistry));
    }
    // Moves ownership from the base pointer to the typed one. The parsed document is destroyed on
    // return, so the record must hold its own values and not refer to the JSON.
    std::unique_ptr<MeasurementRequestData> ReadRequest(const std::string& text) {
        const auto document = Parse(text);
        auto object = mRequestConverter.FromJson(document, mRegistry);
        return std::unique_ptr<MeasurementRequestData>(dynamic_cast<MeasurementRequestData*>(object.release()));
    }
    std::unique_ptr<MeasurementData> ReadResult(const std::string& text) {
        const auto document = Parse(text);
        auto object = mResultConverter.FromJson(document, mRegistry);
        return std::unique_ptr<MeasurementData>(dynamic_cast<MeasurementData*>(object.release()));
    }

    ConverterRegistry mRegistry;
    MeasurementRequestDataJsonConverter mRequestConverter;
    MeasurementDataJsonConverter mResultConverter;
};

// ---- Records

TEST_F(MeasurementRecordsTest, RecordsCarryTheirTypeIds) {
    // The names are spelled out because the writers put them into "type": renaming one changes the
    // text that is written and the key by which a registry finds the converter.
    EXPECT_EQ(MeasurementRequestData::GetTypeName().GetName(), "Tervan::Graph::MeasurementRequestData");
    EXPECT_EQ(MeasurementData::GetTypeName().GetName(), "Tervan::Graph::MeasurementData");
    EXPECT_EQ(MeasurementRequestData().GetTypeId(), MeasurementRequestData::GetTypeName());
    EXPECT_EQ(MeasurementRequestData(1, GraphTime()).GetTypeId(), MeasurementRequestData::GetTypeName());
    EXPECT_EQ(MeasurementData().GetTypeId(), MeasurementData::GetTypeName());
    EXPECT_EQ(mRequestConverter.GetTypeId(), MeasurementRequestData::GetTypeName());
    EXPECT_EQ(mResultConverter.GetTypeId(), MeasurementData::GetTypeName());
}

TEST_F(MeasurementRecordsTest, ConstructorsSetTheDefaults) {
    const MeasurementRequestData request;
    EXPECT_EQ(request.mId, 0u);
    EXPECT_TRUE(request.mCursorTime == GraphTime());
    // Checks against the literal and not the named constant, so that a changed default fails here
    // instead of passing unnoticed.
    EXPECT_EQ(request.mValueSignificanceThreshold, 0.05);

    const MeasurementRequestData given(7, Time(5, 0.5));
    EXPECT_EQ(given.mId, 7u);
    EXPECT_TRUE(given.mCursorTime == Time(5, 0.5));
    EXPECT_EQ(given.mValueSignificanceThreshold, 0.05);

    const MeasurementData result;
    EXPECT_EQ(result.mId, 0u);
    EXPECT_TRUE(result.mCursorTime == GraphTime());
    // An optional counts as true as soon as it is engaged, even if it holds zeros, so this demands
    // that no measurement is present at all.
    EXPECT_FALSE(result.mCursorValue || result.mMinValue || result.mMaxValue || result.mWidth || result.mPeriod ||
                 result.mRiseFallTime);
}

// An optional keeps its value inside itself, so engaging all the measurements adds nothing to the
// size; a member with heap storage would break this equality.
TEST_F(MeasurementRecordsTest, MemoryBytesAreTheRecordSizeWhateverItHolds) {
    EXPECT_EQ(MeasurementRequestData().GetMemoryBytes(), sizeof(MeasurementRequestData));
    EXPECT_EQ(MeasurementData().GetMemoryBytes(), sizeof(MeasurementData));
    EXPECT_EQ(FullResult().GetMemoryBytes(), sizeof(MeasurementData));
}

// ---- Request

TEST_F(MeasurementRecordsTest, DefaultRequestIsWrittenWithTypeFirstAndTheDefaultThreshold) {
    // Compares whole texts, so the order of the members is part of what is tested; the request
    // starts with "type", whereas the result puts it third.
    EXPECT_EQ(WriteRequest(MeasurementRequestData()),
              std::string(R"({"type":"Tervan::Graph::MeasurementRequestData","id":0,"cursorTime":)") + kZeroTime +
                  R"(,"valueSignificanceThreshold":0.05})");
}

TEST_F(MeasurementRecordsTest, RequestIsWrittenWithFullIdAndTime) {
    // The largest id has more digits than a double can keep and exceeds a signed 64-bit integer,
    // so a detour through either type would alter the text.
    MeasurementRequestData request(std::numeric_limits<uint64_t>::max(), Time(1700000000123, 0.5));
    request.mValueSignificanceThreshold = 2.0;
    EXPECT_EQ(WriteRequest(request),
              R"({"type":"Tervan::Graph::MeasurementRequestData","id":18446744073709551615,)"
              R"("cursorTime":{"unixTimeMilliseconds":1700000000123.0,"fractionalMilliseconds":0.5},)"
              R"("valueSignificanceThreshold":2.0})");
}

TEST_F(MeasurementRecordsTest, RequestRoundTrips) {
    // Takes a time before zero with a fraction, so the signs of both parts have to survive as
    // well.
    MeasurementRequestData request(std::numeric_limits<uint64_t>::max(), Time(-1700000000123, -0.25));
    // Differs from 0 and from the default 0.05, so neither a lost threshold nor a default put back
    // by the reader could pass for it.
    request.mValueSignificanceThreshold = 0.125;
    const auto read = ReadRequest(WriteRequest(request));
    EXPECT_EQ(read->mId, request.mId);
    EXPECT_TRUE(read->mCursorTime == request.mCursorTime);
    EXPECT_EQ(read->mValueSignificanceThreshold, request.mValueSignificanceThreshold);
}

TEST_F(MeasurementRecordsTest, RequestReaderTakesMissingIdAndThresholdAsZero) {
    struct Case {
        std::string json;
        uint64_t id;
        double threshold;
    };
    const std::string time = std::string(R"("cursorTime":)") + kZeroTime;
    // The threshold is not limited in kind or range beyond being a number: the integer 1 reads as
    // 1.0, and -2 is taken as it stands.
    const std::vector<Case> cases = {
        // The default threshold does not survive a read that lacks it.
        {"{\"id\":3," + time + "}", 3, 0.0},
        {"{" + time + ",\"valueSignificanceThreshold\":0.5}", 0, 0.5},
        {"{" + time + ",\"valueSignificanceThreshold\":1}", 0, 1.0},
        {"{" + time + ",\"valueSignificanceThreshold\":-2}", 0, -2.0},
        {"{\"id\":18446744073709551615," + time + "}", std::numeric_limits<uint64_t>::max(), 0.0},
        // "type" is neither needed nor checked.
        {"{\"type\":\"Something::Else\",\"id\":1," + time + ",\"valueSignificanceThreshold\":0.05}", 1, 0.05},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        const auto request = ReadRequest(entry.json);
        EXPECT_EQ(request->mId, entry.id);
        EXPECT_EQ(request->mValueSignificanceThreshold, entry.threshold);
    }
}

TEST_F(MeasurementRecordsTest, RequestReaderAcceptsIntegerOrDoubleTimes) {
    // The writer puts times out as doubles, yet 1500 must read the same as 1500.0, so JSON whose
    // numbers carry no decimal point is accepted too.
    const auto request = ReadRequest(R"({"cursorTime":{"unixTimeMilliseconds":1500,"fractionalMilliseconds":0.25}})");
    EXPECT_TRUE(request->mCursorTime == Time(1500, 0.25));
    // Only a member that is missing reads as 0.
    EXPECT_TRUE(ReadRequest(R"({"cursorTime":{}})")->mCursorTime == GraphTime());
}

TEST_F(MeasurementRecordsTest, RequestReaderRefusesMalformedMembers) {
    struct Case {
        std::string json;
        const char* message;
    };
    const std::string time = std::string(R"("cursorTime":)") + kZeroTime;
    // Null is not the same as missing: an absent id reads as 0, but "id":null is refused. The id
    // is optional here, so "{}" and "[]" both get past it and fail at the required cursor time
    // with the schema message.
    const std::vector<Case> cases = {
        {"{}", "json schema invalid"},
        {R"({"id":1})", "json schema invalid"},
        {R"({"cursorTime":null})", "json schema invalid"},
        {R"({"cursorTime":12})", "json schema invalid"},
        {R"({"cursorTime":{"unixTimeMilliseconds":"1"}})", "json schema invalid"},
        {"[]", "json schema invalid"},
        {"{\"id\":-1," + time + "}", "json value is not an uint64_t"},
        {"{\"id\":1.5," + time + "}", "json value is not an uint64_t"},
        {"{\"id\":\"1\"," + time + "}", "json value is not an uint64_t"},
        {"{\"id\":null," + time + "}", "json value is not an uint64_t"},
        {"{" + time + ",\"valueSignificanceThreshold\":\"0.5\"}", "json value is not a double"},
        {"{" + time + ",\"valueSignificanceThreshold\":null}", "json value is not a double"},
        // The id is read before the time.
        {R"({"id":-1})", "json value is not an uint64_t"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        // The whole message is compared, which also tells which of the readers gave up first when
        // a document has more than one fault.
        EXPECT_EQ(RuntimeErrorMessage([&] { ReadRequest(entry.json); }), entry.message);
    }
}

// ---- Result

TEST_F(MeasurementRecordsTest, EmptyResultIsWrittenAsThreeMembers) {
    // An empty measurement leaves no member behind, not even a null, which the reader would
    // refuse.
    EXPECT_EQ(WriteResult(MeasurementData()),
              std::string(R"({"cursorTime":)") + kZeroTime + R"(,"id":0,"type":"Tervan::Graph::MeasurementData"})");
}

TEST_F(MeasurementRecordsTest, FullResultIsWrittenWithEveryMeasurementInOrder) {
    const std::string range100 = R"({"begin":{"unixTimeMilliseconds":100.0,"fractionalMilliseconds":0.0},)"
                                 R"("end":{"unixTimeMilliseconds":101.0,"fractionalMilliseconds":0.5}})";
    const std::string range200 = R"({"begin":{"unixTimeMilliseconds":200.0,"fractionalMilliseconds":0.0},)"
                                 R"("end":{"unixTimeMilliseconds":202.0,"fractionalMilliseconds":0.5}})";
    const std::string range300 = R"({"begin":{"unixTimeMilliseconds":300.0,"fractionalMilliseconds":0.0},)"
                                 R"("end":{"unixTimeMilliseconds":301.0,"fractionalMilliseconds":0.5}})";
    // Within a measurement the members come in alphabetical order, for example dutyCycle,
    // frequency, graphInterval, period. The names "period", "riseFallTime" and "width" occur
    // twice, once for the measurement and once for the value inside it. The rise time of 1e-06 is
    // written out as 0.000001, without an exponent.
    const std::string expected =
        R"({"cursorTime":{"unixTimeMilliseconds":1700000000000.0,"fractionalMilliseconds":0.25},)"
        R"("id":42,"type":"Tervan::Graph::MeasurementData",)"
        R"("cursorValue":{"value":1.5,"plusOrMinus":0.0},)"
        R"("maxValue":{"time":{"unixTimeMilliseconds":20.0,"fractionalMilliseconds":0.75},)"
        R"("value":{"value":7.0,"plusOrMinus":0.0}},)"
        R"("minValue":{"time":{"unixTimeMilliseconds":10.0,"fractionalMilliseconds":0.0},)"
        R"("value":{"value":-3.0,"plusOrMinus":0.125}},)"
        R"("period":{"dutyCycle":{"value":0.5,"plusOrMinus":0.0},"frequency":{"value":500.0,"plusOrMinus":0.0},)"
        R"("graphInterval":)" +
        range200 +
        R"(,"period":{"value":0.002,"plusOrMinus":0.0}},)"
        R"("riseFallTime":{"graphInterval":)" +
        range300 +
        R"(,"ninetyPercentValue":{"value":90.0,"plusOrMinus":0.0},)"
        R"("riseFallTime":{"value":0.000001,"plusOrMinus":0.0},"tenPercentValue":{"value":10.0,"plusOrMinus":0.0}},)"
        R"("width":{"graphInterval":)" +
        range100 + R"(,"width":{"value":0.001,"plusOrMinus":0.0}}})";
    EXPECT_EQ(WriteResult(FullResult()), expected);
}

TEST_F(MeasurementRecordsTest, ResultRoundTripsWithAnyMeasurementsEngaged) {
    const MeasurementData full = FullResult();
    ExpectEqual(full, *ReadResult(WriteResult(full)));

    // Engages two of the six measurements, so the reader has to leave the other four empty instead
    // of filling them with zeros.
    MeasurementData partial;
    partial.mId = std::numeric_limits<uint64_t>::max();
    partial.mCursorTime = Time(-5, -0.5);
    partial.mWidth = full.mWidth;
    partial.mMinValue = full.mMinValue;
    const auto read = ReadResult(WriteResult(partial));
    ExpectEqual(partial, *read);
    // Writing the copy again must give the same text, which also covers anything that ExpectEqual
    // does not look at.
    EXPECT_EQ(WriteResult(*read), WriteResult(partial));
}

TEST_F(MeasurementRecordsTest, ResultReaderFillsWhatIsPresent) {
    const std::string head = std::string(R"({"id":1,"cursorTime":)") + kZeroTime;
    // An empty tolerance value and empty times read as 0.
    auto result = ReadResult(head + R"(,"cursorValue":{}})");
    // A member that is there counts as a measurement even if its object is empty: the optional is
    // engaged and holds zeros. The assertion stops the test before an empty optional would be
    // dereferenced.
    ASSERT_TRUE(result->mCursorValue);
    ExpectEqual(ToleranceValue{}, *result->mCursorValue);
    EXPECT_FALSE(result->mMinValue || result->mMaxValue || result->mWidth || result->mPeriod || result->mRiseFallTime);

    // The two halves of a tolerance value are filled independently: {"plusOrMinus":2} gives {0.0,
    // 2.0}, and the time without its fraction reads as {3, 0.0}.
    result = ReadResult(head + R"(,"maxValue":{"time":{"unixTimeMilliseconds":3},"value":{"plusOrMinus":2}}})");
    ASSERT_TRUE(result->mMaxValue);
    EXPECT_TRUE(result->mMaxValue->mTime == Time(3, 0.0));
    ExpectEqual(ToleranceValue{0.0, 2.0}, result->mMaxValue->mValue);
    EXPECT_FALSE(result->mMinValue);

    // Both members of the width have to be present, as do both ends of the interval; only what
    // lies inside the times and the tolerance value may be left out.
    result = ReadResult(head + R"(,"width":{"graphInterval":{"begin":{},"end":{}},"width":{}}})");
    ASSERT_TRUE(result->mWidth);
    ExpectEqual(WidthMeasurement{}, *result->mWidth);

    // "type" is neither needed nor checked.
    result =
        ReadResult(R"({"type":"Other","id":9,"cursorTime":{"unixTimeMilliseconds":12,"fractionalMilliseconds":0}})");
    EXPECT_EQ(result->mId, 9u);
    EXPECT_TRUE(result->mCursorTime == Time(12, 0.0));
}

TEST_F(MeasurementRecordsTest, ResultReaderRefusesMalformedMembers) {
    struct Case {
        std::string json;
        const char* message;
    };
    const std::string time = std::string(R"("cursorTime":)") + kZeroTime;
    // Left without its closing brace, so a case appends its measurement and closes the object
    // itself.
    const std::string head = "{\"id\":1," + time;
    // A valid interval, so that in the cases using it the missing member is the one thing wrong.
    const std::string range = R"({"begin":{},"end":{}})";
    // Unlike in a request, the id is required and read first, so a missing id and even "[]" draw
    // the id message. Once the head is good, faults inside a measurement draw the schema message:
    // the riseFallTime object, for example, fails because it lacks "ninetyPercentValue".
    const std::vector<Case> cases = {
        {"{" + time + "}", "json value is not an uint64_t"},
        {"{\"id\":-1," + time + "}", "json value is not an uint64_t"},
        {"{\"id\":1.5," + time + "}", "json value is not an uint64_t"},
        {"{\"id\":\"1\"," + time + "}", "json value is not an uint64_t"},
        {"[]", "json value is not an uint64_t"},
        {R"({"id":1})", "json schema invalid"},
        {R"({"id":1,"cursorTime":[]})", "json schema invalid"},
        // The id is read before the time.
        {R"({"id":-1,"cursorTime":[]})", "json value is not an uint64_t"},
        {head + R"(,"cursorValue":null})", "json schema invalid"},
        {head + R"(,"cursorValue":1})", "json schema invalid"},
        {head + R"(,"cursorValue":{"value":"1"}})", "json schema invalid"},
        {head + R"(,"maxValue":{}})", "json schema invalid"},
        {head + R"(,"minValue":{"time":{}}})", "json schema invalid"},
        {head + R"(,"minValue":{"time":{},"value":null}})", "json schema invalid"},
        {head + R"(,"minValue":[]})", "json schema invalid"},
        {head + R"(,"width":{"graphInterval":{"begin":{}},"width":{}}})", "json schema invalid"},
        {head + R"(,"width":{"graphInterval":)" + range + "}}", "json schema invalid"},
        {head + R"(,"period":{"frequency":{},"graphInterval":)" + range + R"(,"period":{}}})", "json schema invalid"},
        {head + R"(,"period":{"dutyCycle":{},"frequency":{},"graphInterval":5,"period":{}}})", "json schema invalid"},
        {head + R"(,"riseFallTime":{"graphInterval":)" + range + R"(,"riseFallTime":{},"tenPercentValue":{}}})",
         "json schema invalid"},
        {head + R"(,"riseFallTime":"fast"})", "json schema invalid"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        EXPECT_EQ(RuntimeErrorMessage([&] { ReadResult(entry.json); }), entry.message);
    }
}

// ---- Converters

TEST_F(MeasurementRecordsTest, WritersRefuseTheOtherRecord) {
    // Both records pass the compiler as convertible objects, so the mix-up can be caught only at
    // run time, by the cast inside the writer.
    EXPECT_THROW(mRequestConverter.ToJson(MeasurementData(), mRegistry), std::bad_cast);
    EXPECT_THROW(mResultConverter.ToJson(MeasurementRequestData(), mRegistry), std::bad_cast);
}

TEST_F(MeasurementRecordsTest, RegistryChoosesTheConverterByType) {
    // A local registry, since the fixture's own one holds no converters.
    ConverterRegistry registry;
    // Filled by push_back because an initializer list would have to copy the unique_ptrs, which
    // cannot be copied.
    std::vector<std::unique_ptr<Tervan::Converter>> converters;
    converters.push_back(std::make_unique<MeasurementRequestDataJsonConverter>());
    converters.push_back(std::make_unique<MeasurementDataJsonConverter>());
    registry.AddConverters(std::move(converters));

    const MeasurementRequestData request(11, Time(4, 0.0));
    // Goes through both choices: writing picks the converter by the record's type id, reading by
    // the "type" member that the writer left in the document.
    const auto readRequest = registry.FromJson(registry.ToJson(request));
    // Casts the plain pointer and leaves ownership with readRequest, which has to outlive the
    // typed pointer. Null would mean that a converter for another record was chosen.
    const auto* typedRequest = dynamic_cast<const MeasurementRequestData*>(readRequest.get());
    ASSERT_NE(typedRequest, nullptr);
    EXPECT_EQ(typedRequest->mId, 11u);

    const MeasurementData result = FullResult();
    const auto readResult = registry.FromJson(registry.ToJson(result));
    const auto* typedResult = dynamic_cast<const MeasurementData*>(readResult.get());
    ASSERT_NE(typedResult, nullptr);
    ExpectEqual(result, *typedResult);
}

} // namespace
