/*
 * Pins down the render records and their JSON forms: defaults, type ids, memory counts, exact
 * output text, round trips and refusals. Golden tests compare whole strings, so member order and
 * number format count as part of the format. Refusal tests start from one valid text, change a
 * single place per case and check both the kind of exception and its message. The last tests set
 * the converters side by side, first with records of the wrong class, then in one registry that
 * carries each record through text and back.
 */
#include "graph/records/render/AnalogRenderData.h"
#include "graph/records/render/AnalogRenderDataJsonConverter.h"
#include "graph/records/render/DigitalPrimitive.h"
#include "graph/records/render/DigitalPrimitiveType.h"
#include "graph/records/render/DigitalRenderData.h"
#include "graph/records/render/DigitalRenderDataJson.h"
#include "graph/records/render/DigitalRenderDataJsonConverter.h"
#include "graph/records/render/RenderRequestData.h"
#include "graph/records/render/RenderRequestDataJsonConverter.h"
#include "support/RecordTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using TestSupport::Compact;
using TestSupport::Kind;
using TestSupport::ExpectRefused;
using TestSupport::Mutation;
using TestSupport::Mutated;
using TestSupport::Context;
using TestSupport::Read;
using TestSupport::Write;
using TestSupport::ExpectThrows;
using TestSupport::Parse;

using namespace Tervan::Graph;
using Tervan::ConvertableObject;
using Tervan::ConverterRegistry;
using Tervan::GraphTime;
using Tervan::JsonConverter;

// 18446744073709551615 has no exact double, so an id that passed through a floating-point number
// on its way would come back changed.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();
// The JSON of a default GraphTime. It is an object, so the tests splice it into larger texts
// without quotes around it.
constexpr const char* kZeroTime = R"({"unixTimeMilliseconds":0.0,"fractionalMilliseconds":0.0})";

Line MakeLine(float fromX, float fromY, float toX, float toY) {
    return Line{Point{fromX, fromY}, Point{toX, toY}};
}

// Compares bits, not numbers: with == a NaN would differ from itself and -0.0f would equal 0.0f.
// The sizes are compared first, so memcmp never reads past the shorter vector. Line has no
// padding, so no indeterminate bytes take part.
bool SameBytes(const std::vector<Line>& left, const std::vector<Line>& right) {
    return left.size() == right.size() && std::memcmp(left.data(), right.data(), left.size() * sizeof(Line)) == 0;
}

bool SameBytes(const std::vector<Point>& left, const std::vector<Point>& right) {
    return left.size() == right.size() && std::memcmp(left.data(), right.data(), left.size() * sizeof(Point)) == 0;
}

// A size mismatch ends this helper at the ASSERT, before the loop could index past the shorter
// vector, but the calling test goes on. The index is streamed so that a failure names the run that
// differs.
void ExpectSamePrimitives(const std::vector<DigitalPrimitive>& expected, const std::vector<DigitalPrimitive>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(expected[index].mType, actual[index].mType) << index;
        EXPECT_EQ(expected[index].mWidthPx, actual[index].mWidthPx) << index;
    }
}

// ---- Records and their type ids

TEST(RenderRecordsTest, TypeIdsAreTheQualifiedClassNames) {
    // The name is part of the JSON format: the writers put it into "type", so renaming an id
    // changes the text they produce.
    EXPECT_EQ(RenderRequestData::GetTypeName().GetName(), "Tervan::Graph::RenderRequestData");
    EXPECT_EQ(AnalogRenderData::GetTypeName().GetName(), "Tervan::Graph::AnalogRenderData");
    EXPECT_EQ(DigitalRenderData::GetTypeName().GetName(), "Tervan::Graph::DigitalRenderData");

    // Each constructor passes the id to the base class by itself, so the request is checked
    // through both of its constructors.
    EXPECT_EQ(RenderRequestData().GetTypeId(), RenderRequestData::GetTypeName());
    EXPECT_EQ(RenderRequestData(1, 2, GraphTime(), 0.5).GetTypeId(), RenderRequestData::GetTypeName());
    EXPECT_EQ(AnalogRenderData().GetTypeId(), AnalogRenderData::GetTypeName());
    EXPECT_EQ(DigitalRenderData().GetTypeId(), DigitalRenderData::GetTypeName());

    // A converter carries the id of the record it converts. With a different id it would be
    // registered for the wrong record.
    EXPECT_EQ(RenderRequestDataJsonConverter().GetTypeId(), RenderRequestData::GetTypeName());
    EXPECT_EQ(AnalogRenderDataJsonConverter().GetTypeId(), AnalogRenderData::GetTypeName());
    EXPECT_EQ(DigitalRenderDataJsonConverter().GetTypeId(), DigitalRenderData::GetTypeName());
}

TEST(RenderRecordsTest, ConstructorsSetTheGivenValuesOrTheDefaults) {
    // Const objects without an initializer, so the values seen below come from the member
    // initializers and the default constructors alone.
    const RenderRequestData request;
    EXPECT_EQ(request.mId, 0u);
    EXPECT_EQ(request.mWidthPx, 0u);
    EXPECT_EQ(request.mLeftEdgeTime, GraphTime());
    EXPECT_EQ(request.mSecondsPerPx, 0.0);

    // The parts are whole milliseconds and a fraction of a millisecond, here 1700000000123 ms and
    // 0.25 ms.
    const GraphTime left = GraphTime::FromParts({1700000000123, 0.25});
    const RenderRequestData given(kMaxId, 1920, left, 1e-6);
    EXPECT_EQ(given.mId, kMaxId);
    EXPECT_EQ(given.mWidthPx, 1920u);
    EXPECT_EQ(given.mLeftEdgeTime, left);
    // Exact comparison is right here, as the constructor copies the double and computes nothing.
    EXPECT_EQ(given.mSecondsPerPx, 1e-6);

    const AnalogRenderData analog;
    EXPECT_EQ(analog.mId, 0u);
    EXPECT_TRUE(analog.mLines.empty());
    EXPECT_TRUE(analog.mLineStrip.empty());
    EXPECT_TRUE(analog.mValueSet.mValues.empty());
    EXPECT_EQ(analog.mValueSet.mFirstSampleTime, GraphTime());
    EXPECT_EQ(analog.mValueSet.mSampleRate, 0.0);

    const DigitalRenderData digital;
    EXPECT_EQ(digital.mId, 0u);
    EXPECT_EQ(digital.mStartingPx, 0);
    EXPECT_TRUE(digital.mDigitalPrimitives.empty());

    // A default primitive is an empty AlwaysLow run, not an Undefined one.
    const DigitalPrimitive primitive;
    EXPECT_EQ(primitive.mType, DigitalPrimitiveType::AlwaysLow);
    EXPECT_EQ(primitive.mWidthPx, 0u);
}

TEST(RenderRecordsTest, PrimitiveTypesAreBitFlags) {
    EXPECT_EQ(static_cast<uint32_t>(DigitalPrimitiveType::Undefined), 0u);
    EXPECT_EQ(static_cast<uint32_t>(DigitalPrimitiveType::AlwaysLow), 1u);
    EXPECT_EQ(static_cast<uint32_t>(DigitalPrimitiveType::AlwaysHigh), 2u);
    // 1 | 2 = 3, the value of OneOrMoreTransitions, so combining the two levels needs no special
    // case.
    EXPECT_EQ(DigitalPrimitiveType::AlwaysLow | DigitalPrimitiveType::AlwaysHigh,
              DigitalPrimitiveType::OneOrMoreTransitions);
    // Undefined is 0 and adds nothing to an OR, which makes it the start value for collecting
    // levels: 0 | 2 = 2 (AlwaysHigh), then 2 | 1 = 3 (OneOrMoreTransitions).
    DigitalPrimitiveType seen = DigitalPrimitiveType::Undefined;
    seen |= DigitalPrimitiveType::AlwaysHigh;
    EXPECT_EQ(seen, DigitalPrimitiveType::AlwaysHigh);
    seen |= DigitalPrimitiveType::AlwaysLow;
    EXPECT_EQ(seen, DigitalPrimitiveType::OneOrMoreTransitions);
}

TEST(RenderRecordsTest, MemoryBytesOfRequestsAreTheRecordSize) {
    const RenderRequestData empty;
    // Every field differs from the default, yet the size must not move, because the request owns
    // no variable-length data.
    const RenderRequestData full(kMaxId, 1920, GraphTime::FromParts({5, 0.5}), 1.0);
    EXPECT_EQ(empty.GetMemoryBytes(), sizeof(RenderRequestData));
    EXPECT_EQ(full.GetMemoryBytes(), empty.GetMemoryBytes());
}

TEST(RenderRecordsTest, MemoryBytesOfAnalogResultsWeighLinesAndValuesByFixedSizes) {
    // The empty record gives the base, so the sums below state only what the contents add.
    const AnalogRenderData empty;
    EXPECT_EQ(empty.GetMemoryBytes(), sizeof(AnalogRenderData));

    AnalogRenderData result;
    result.mLines.resize(10);
    result.mLineStrip.resize(20);
    result.mValueSet.mValues.resize(30);
    // 8 per line (not 16), 8 per point, 4 per value (not 2).
    EXPECT_EQ(result.GetMemoryBytes(), empty.GetMemoryBytes() + 80 + 160 + 120);

    // Sizes, not capacities.
    result.mLines.reserve(1000);
    // Still 80 + 160 + 120 = 360. Counted by capacity, the lines alone would now weigh at least 8
    // * 1000 = 8000.
    EXPECT_EQ(result.GetMemoryBytes(), empty.GetMemoryBytes() + 360);
}

TEST(RenderRecordsTest, MemoryBytesOfDigitalResultsCountTheCapacity) {
    DigitalRenderData result;
    EXPECT_EQ(result.GetMemoryBytes(), sizeof(DigitalRenderData));
    result.mDigitalPrimitives.reserve(8096);
    EXPECT_EQ(result.GetMemoryBytes(), sizeof(DigitalRenderData) + 8 * result.mDigitalPrimitives.capacity());
    // 8 * 8096 = 64768. The check is a lower bound because reserve may provide more room than
    // asked for.
    EXPECT_GE(result.GetMemoryBytes(), sizeof(DigitalRenderData) + 64768);
    // Three elements fit the room already reserved, so the vector keeps its capacity and the count
    // stays at the higher figure. Counted by size it would fall to 24 bytes above the record.
    result.mDigitalPrimitives.resize(3);
    EXPECT_GE(result.GetMemoryBytes(), sizeof(DigitalRenderData) + 64768);
}

// ---- Render request

TEST(RenderRecordsTest, RequestGoldenJson) {
    RenderRequestDataJsonConverter converter;
    // Zero doubles appear as 0.0 while the integers appear as 0. The whole text is compared, so a
    // change of either form shows up here.
    EXPECT_EQ(Write(converter, RenderRequestData()),
              std::string(R"({"type":"Tervan::Graph::RenderRequestData","id":0,"widthPx":0,"leftEdgeTime":)") +
                  kZeroTime + R"(,"secondsPerPx":0.0})");

    // The largest id must be printed digit for digit. The time's millisecond part is small enough
    // for a double to hold exactly, so it prints without rounding.
    const RenderRequestData request(kMaxId, 1920, GraphTime::FromParts({1700000000123, 0.25}), 0.001);
    EXPECT_EQ(Write(converter, request),
              R"({"type":"Tervan::Graph::RenderRequestData","id":18446744073709551615,"widthPx":1920,)"
              R"("leftEdgeTime":{"unixTimeMilliseconds":1700000000123.0,"fractionalMilliseconds":0.25},)"
              R"("secondsPerPx":0.001})");
}

TEST(RenderRecordsTest, RequestRoundTrips) {
    RenderRequestDataJsonConverter converter;
    // A time before the epoch, with both parts negative, and a column width of a few nanoseconds:
    // values that a reader assuming positive times or coarse zoom would spoil.
    const RenderRequestData request(kMaxId, 1920, GraphTime::FromParts({-1700000000123, -0.75}), 2.5e-9);
    const ConverterRegistry registry;
    const auto read = Read<RenderRequestData>(converter, converter.ToJson(request, registry));
    EXPECT_EQ(read->mId, request.mId);
    EXPECT_EQ(read->mWidthPx, request.mWidthPx);
    // Comparing the parts checks the whole milliseconds and the fraction separately, so a shift
    // between the two would be noticed.
    EXPECT_EQ(read->mLeftEdgeTime.ToParts(), request.mLeftEdgeTime.ToParts());
    EXPECT_EQ(read->mSecondsPerPx, request.mSecondsPerPx);
}

TEST(RenderRecordsTest, RequestReaderTakesAbsentNumbersAsZeroAndNeedsNoType) {
    RenderRequestDataJsonConverter converter;
    // "leftEdgeTime" is the one member a request cannot do without, so this is the smallest text
    // the reader accepts.
    const auto read = Read<RenderRequestData>(converter, std::string(R"({"leftEdgeTime":)") + kZeroTime + "}");
    EXPECT_EQ(read->mId, 0u);
    EXPECT_EQ(read->mWidthPx, 0u);
    EXPECT_EQ(read->mSecondsPerPx, 0.0);

    // Any kind of number is a number of seconds; "type" is not looked at, whatever it holds.
    const auto integer = Read<RenderRequestData>(
        converter, std::string(R"({"type":7,"id":3,"widthPx":4,"secondsPerPx":2,"leftEdgeTime":)") + kZeroTime + "}");
    EXPECT_EQ(integer->mId, 3u);
    EXPECT_EQ(integer->mWidthPx, 4u);
    // The JSON holds the integer 2; the reader of doubles accepts it and yields 2.0. The reverse
    // does not hold: an id written as 1.0 is refused in the next test.
    EXPECT_EQ(integer->mSecondsPerPx, 2.0);
}

TEST(RenderRecordsTest, RequestReaderRefusals) {
    // Valid as it stands, so whatever a case below reports comes from the one place that case
    // changed.
    const std::string valid =
        std::string(R"({"type":"Tervan::Graph::RenderRequestData","id":1,"widthPx":2,"leftEdgeTime":)") + kZeroTime +
        R"(,"secondsPerPx":0.5})";
    // A nullptr replacement means the member is absent, the text "null" that it is present with a
    // JSON null. The difference matters for numbers: an absent "id" reads as 0, a null one is
    // refused. 18446744073709551616 is one more than the largest unsigned 64-bit integer, so it no
    // longer counts as one.
    const Mutation cases[] = {
        {"/leftEdgeTime", nullptr, Kind::SchemaInvalid, "json schema invalid"},
        {"/leftEdgeTime", "5", Kind::SchemaInvalid, "json schema invalid"},
        {"/leftEdgeTime", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/leftEdgeTime/unixTimeMilliseconds", "\"5\"", Kind::SchemaInvalid, "json schema invalid"},
        {"/id", "\"1\"", Kind::Runtime, "json value is not an uint64_t"},
        {"/id", "-1", Kind::Runtime, "json value is not an uint64_t"},
        {"/id", "1.0", Kind::Runtime, "json value is not an uint64_t"},
        {"/id", "null", Kind::Runtime, "json value is not an uint64_t"},
        {"/widthPx", "true", Kind::Runtime, "json value is not an uint64_t"},
        {"/widthPx", "18446744073709551616", Kind::Runtime, "json value is not an uint64_t"},
        {"/secondsPerPx", "\"0.5\"", Kind::Runtime, "json value is not a double"},
        {"/secondsPerPx", "null", Kind::Runtime, "json value is not a double"},
    };
    RenderRequestDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Mutation& mutation : cases) {
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        // The returned record is dropped, since only the exception matters. The context string
        // names the changed place and its replacement, without which a failure in the loop could
        // not be traced to its case.
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement));
    }
    // An array as the root is refused before any member is looked up, so the message is that of
    // the schema and not of a missing member.
    ExpectRefused([&] { converter.FromJson(Parse("[1,2]"), registry); }, Kind::SchemaInvalid, "json schema invalid",
                  "not an object");
}

// ---- Analog render result

TEST(RenderRecordsTest, DefaultAnalogResultGoldenJson) {
    AnalogRenderDataJsonConverter converter;
    // Empty vectors still produce their members, "" for the two buffers and [] for the values.
    // They may not be left out, because the reader requires all three.
    EXPECT_EQ(Write(converter, AnalogRenderData()),
              std::string(R"({"type":"Tervan::Graph::AnalogRenderData","id":0,"lines":"","lineStrip":"",)") +
                  R"("valueSet":{"sampleRate":0.0,"firstSampleTime":)" + kZeroTime + R"(,"values":[]}})");
}

TEST(RenderRecordsTest, AnalogBuffersAreBase64OfLittleEndianFloats) {
    AnalogRenderData result;
    result.mId = 42;
    result.mLines = {MakeLine(3, -5, 3, 120)};
    // 1.5 is 3fc00000 and -2.25 is c0100000 in single precision, so the little-endian bytes are
    // 0000c03f 000010c0.
    result.mLineStrip = {Point{1.5f, -2.25f}};
    // Both ends of the int16_t range, to show that values are written signed and in full.
    result.mValueSet.mValues = {-32768, -1, 0, 32767};
    result.mValueSet.mFirstSampleTime = GraphTime::FromParts({1000, 0.5});
    result.mValueSet.mSampleRate = 50e6;

    // 3, -5, 3, 120 as IEEE-754 single precision, little-endian: 00004040 0000a0c0 00004040 0000f042.
    AnalogRenderDataJsonConverter converter;
    // The 16 bytes of one line make 24 characters ending in "==", the 8 bytes of one point 12
    // characters ending in "=". The samples stay readable as plain integers.
    EXPECT_EQ(Write(converter, result),
              R"({"type":"Tervan::Graph::AnalogRenderData","id":42,"lines":"AABAQAAAoMAAAEBAAADwQg==",)"
              R"("lineStrip":"AADAPwAAEMA=","valueSet":{"sampleRate":50000000.0,)"
              R"("firstSampleTime":{"unixTimeMilliseconds":1000.0,"fractionalMilliseconds":0.5},)"
              R"("values":[-32768,-1,0,32767]}})");

    // Reading fixed text rather than the writer's output catches a mistake that writer and reader
    // share, such as a swapped byte order, which a round trip would hide.
    const auto read = Read<AnalogRenderData>(
        converter, std::string(R"({"lines":"AABAQAAAoMAAAEBAAADwQg==","lineStrip":"",)") +
                       R"("valueSet":{"sampleRate":1,"firstSampleTime":)" + kZeroTime + R"(,"values":[]}})");
    // Fatal on purpose: the lines below index element 0, which must exist.
    ASSERT_EQ(read->mLines.size(), 1u);
    EXPECT_EQ(read->mLines[0].mFrom.mX, 3.0f);
    EXPECT_EQ(read->mLines[0].mFrom.mY, -5.0f);
    EXPECT_EQ(read->mLines[0].mTo.mX, 3.0f);
    EXPECT_EQ(read->mLines[0].mTo.mY, 120.0f);
    EXPECT_TRUE(read->mLineStrip.empty());
}

TEST(RenderRecordsTest, AnalogResultRoundTripsBitForBit) {
    AnalogRenderData result;
    result.mId = kMaxId;
    // Column 0 gives -0.0f - 0.0f = -0.0f, so a negative zero is among the lines. The largest
    // value, 49 * 1e30, is still finite. Fifty lines take 800 bytes, which is no multiple of 3, so
    // the Base64 text ends in padding.
    for (int column = 0; column < 50; ++column) {
        result.mLines.push_back(MakeLine(static_cast<float>(column), -0.0f - static_cast<float>(column) / 3.0f,
                                         static_cast<float>(column), 1e30f * static_cast<float>(column)));
    }
    // A NaN payload and an infinity survive: the bytes are copied, not parsed as numbers.
    const float quietNan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // 1e-45f rounds to the smallest subnormal float, and -0.0f differs from 0.0f in the sign bit
    // alone. Both must come back with the same bits.
    result.mLineStrip = {Point{0.25f, quietNan}, Point{-infinity, 7.0f}, Point{1e-45f, -0.0f}};
    result.mValueSet.mValues = {1, -2, 3, -32768, 32767};
    result.mValueSet.mFirstSampleTime = GraphTime::FromParts({-5, -0.125});
    result.mValueSet.mSampleRate = 12345.678;

    AnalogRenderDataJsonConverter converter;
    const ConverterRegistry registry;
    const auto read = Read<AnalogRenderData>(converter, converter.ToJson(result, registry));
    EXPECT_EQ(read->mId, result.mId);
    // Needs the byte comparison for the negative zero of column 0, which == would not tell from a
    // positive one.
    EXPECT_TRUE(SameBytes(read->mLines, result.mLines));
    EXPECT_TRUE(SameBytes(read->mLineStrip, result.mLineStrip));
    EXPECT_EQ(read->mValueSet.mValues, result.mValueSet.mValues);
    EXPECT_EQ(read->mValueSet.mFirstSampleTime.ToParts(), result.mValueSet.mFirstSampleTime.ToParts());
    EXPECT_EQ(read->mValueSet.mSampleRate, result.mValueSet.mSampleRate);
}

TEST(RenderRecordsTest, AnalogReaderSizesBuffersFromTheirBytes) {
    // The values lie partly outside int16_t but inside the signed 32-bit range, which is what the
    // reader checks, so they are narrowed and not refused.
    const std::string tail = std::string(R"("valueSet":{"sampleRate":0,"firstSampleTime":)") + kZeroTime +
                             R"(,"values":[40000,-1,65535,-40000]}})";
    AnalogRenderDataJsonConverter converter;
    // 24 bytes: three points.
    const auto read = Read<AnalogRenderData>(
        converter, std::string(R"({"id":9,"lines":"","lineStrip":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)") + tail);
    EXPECT_EQ(read->mId, 9u);
    EXPECT_TRUE(read->mLines.empty());
    // 24 bytes at 8 per point give 3 points. No count is stored in the JSON; the length of the
    // text alone decides.
    EXPECT_EQ(read->mLineStrip.size(), 3u);
    // Each value keeps its low 16 bits.
    EXPECT_EQ(read->mValueSet.mValues, (std::vector<int16_t>{-25536, -1, -1, 25536}));

    // Without "id", and without "type".
    const auto noId = Read<AnalogRenderData>(converter, std::string(R"({"lines":"","lineStrip":"",)") + tail);
    EXPECT_EQ(noId->mId, 0u);
}

TEST(RenderRecordsTest, AnalogReaderRefusals) {
    // One whole line (16 bytes) and one whole point (8 bytes), so each buffer is well formed until
    // a case replaces it.
    const std::string valid = std::string(R"({"type":"Tervan::Graph::AnalogRenderData","id":1,)") +
                              R"("lines":"AABAQAAAoMAAAEBAAADwQg==","lineStrip":"AADAPwAAEMA=",)" +
                              R"("valueSet":{"sampleRate":2.0,"firstSampleTime":)" + kZeroTime + R"(,"values":[1,2]}})";
    const char* badlyFormed = "line and/or line-strip data from JSON are badly formed";
    // 24 bytes are one and a half lines and 12 bytes one and a half points; "AAAAAAAAAA==" holds 7
    // bytes, less than one point. Dropping the final "=" makes the text invalid Base64, which is a
    // different refusal from a wrong length. A missing or wrong "valueSet" is reported as a
    // missing rate, since the rate is the first thing read from it. 2147483648 is one more than
    // the largest signed 32-bit integer.
    const Mutation cases[] = {
        // 24 bytes of lines, 12 bytes of line strip.
        {"/lines", "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"", Kind::Runtime, badlyFormed},
        {"/lineStrip", "\"AAAAAAAAAAAAAAAA\"", Kind::Runtime, badlyFormed},
        {"/lineStrip", "\"AAAAAAAAAA==\"", Kind::Runtime, badlyFormed},
        // Text that is not Base64 is refused, not decoded to whatever comes out.
        {"/lines", "\"@@@@\"", Kind::SchemaInvalid, "json schema invalid"},
        {"/lineStrip", "\"AADAPwAAEMA\"", Kind::SchemaInvalid, "json schema invalid"},
        {"/lines", nullptr, Kind::Runtime, "json value is not a string"},
        {"/lines", "[]", Kind::Runtime, "json value is not a string"},
        {"/lineStrip", nullptr, Kind::Runtime, "json value is not a string"},
        {"/id", "\"1\"", Kind::Runtime, "json value is not an uint64_t"},
        {"/valueSet/sampleRate", nullptr, Kind::Runtime, "json value is not a double"},
        {"/valueSet/sampleRate", "\"2\"", Kind::Runtime, "json value is not a double"},
        {"/valueSet", "[]", Kind::Runtime, "json value is not a double"},
        {"/valueSet", nullptr, Kind::Runtime, "json value is not a double"},
        {"/valueSet/firstSampleTime", nullptr, Kind::SchemaInvalid, "json schema invalid"},
        {"/valueSet/firstSampleTime", "0", Kind::SchemaInvalid, "json schema invalid"},
        {"/valueSet/values", nullptr, Kind::Runtime, "json value is not an array"},
        {"/valueSet/values", "{}", Kind::Runtime, "json value is not an array"},
        {"/valueSet/values/1", "1.5", Kind::Runtime, "json value is not an int16_t"},
        {"/valueSet/values/1", "\"1\"", Kind::Runtime, "json value is not an int16_t"},
        {"/valueSet/values/1", "2147483648", Kind::Runtime, "json value is not an int16_t"},
    };
    AnalogRenderDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Mutation& mutation : cases) {
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement));
    }
    // The root is a JSON string here, refused like the array given to the request reader.
    ExpectRefused([&] { converter.FromJson(Parse("\"x\""), registry); }, Kind::SchemaInvalid, "json schema invalid",
                  "not an object");
}

TEST(RenderRecordsTest, AnalogReaderChecksTheRateAndTimeBeforeTheValues) {
    // Both "sampleRate" and "values" missing: the rate is reported.
    const std::string text =
        std::string(R"({"lines":"","lineStrip":"","valueSet":{"firstSampleTime":)") + kZeroTime + "}}";
    AnalogRenderDataJsonConverter converter;
    const ConverterRegistry registry;
    // Reading the values first would report "json value is not an array" instead, so this message
    // fixes the order of the checks.
    ExpectRefused([&] { converter.FromJson(Parse(text), registry); }, Kind::Runtime, "json value is not a double",
                  "rate and values missing");
}

// ---- Digital render result

TEST(RenderRecordsTest, DigitalResultGoldenJsonAndBack) {
    DigitalRenderData result;
    result.mId = 7;
    // Negative on purpose: the member is signed, and neither the writer nor the reader limits it
    // to zero and above.
    result.mStartingPx = -2;
    result.mDigitalPrimitives = {{DigitalPrimitiveType::AlwaysLow, 3}, {DigitalPrimitiveType::OneOrMoreTransitions, 1}};

    DigitalRenderDataJsonConverter converter;
    // The order differs from the other two records: "id" comes before "type" here, and in a
    // primitive "widthPx" before "type". A reader that looks members up by name does not care, but
    // this comparison does.
    const std::string golden =
        R"({"id":7,"type":"Tervan::Graph::DigitalRenderData","startingPx":-2,"digitalPrimitives":)"
        R"([{"widthPx":3,"type":"AlwaysLow"},{"widthPx":1,"type":"OneOrMoreTransitions"}]})";
    EXPECT_EQ(Write(converter, result), golden);

    // Reads the golden text itself, so the reader is held to the same fixed form as the writer.
    const auto read = Read<DigitalRenderData>(converter, golden);
    EXPECT_EQ(read->mId, 7u);
    EXPECT_EQ(read->mStartingPx, -2);
    ExpectSamePrimitives(result.mDigitalPrimitives, read->mDigitalPrimitives);

    // No primitives still give "digitalPrimitives":[], which the reader needs, as it refuses a
    // record without the array.
    EXPECT_EQ(Write(converter, DigitalRenderData()),
              R"({"id":0,"type":"Tervan::Graph::DigitalRenderData","startingPx":0,"digitalPrimitives":[]})");
}

TEST(RenderRecordsTest, DigitalResultRoundTripsEveryPrimitiveType) {
    DigitalRenderData result;
    result.mId = kMaxId;
    // The smallest int32_t, -2147483648, has no positive counterpart, so code that negated it or
    // handled sign and size apart would fail here.
    result.mStartingPx = std::numeric_limits<int32_t>::min();
    // All four enumerators, with widths from 0 to 4294967295. An Undefined run and a run of no
    // columns pass as they are: the conversion checks the form of a primitive, not whether it
    // makes sense in a picture.
    result.mDigitalPrimitives = {{DigitalPrimitiveType::Undefined, 0},
                                 {DigitalPrimitiveType::AlwaysLow, 1},
                                 {DigitalPrimitiveType::AlwaysHigh, std::numeric_limits<uint32_t>::max()},
                                 {DigitalPrimitiveType::OneOrMoreTransitions, 12}};
    DigitalRenderDataJsonConverter converter;
    const ConverterRegistry registry;
    const auto read = Read<DigitalRenderData>(converter, converter.ToJson(result, registry));
    EXPECT_EQ(read->mId, result.mId);
    EXPECT_EQ(read->mStartingPx, result.mStartingPx);
    ExpectSamePrimitives(result.mDigitalPrimitives, read->mDigitalPrimitives);
}

TEST(RenderRecordsTest, DigitalReaderTakesAbsentNumbersAsZero) {
    DigitalRenderDataJsonConverter converter;
    // A primitive may omit its width, which then reads as 0, but not its type, for which there is
    // no default.
    const auto read = Read<DigitalRenderData>(converter, R"({"digitalPrimitives":[{"type":"AlwaysHigh"}]})");
    EXPECT_EQ(read->mId, 0u);
    EXPECT_EQ(read->mStartingPx, 0);
    ExpectSamePrimitives({{DigitalPrimitiveType::AlwaysHigh, 0}}, read->mDigitalPrimitives);

    // An empty array is valid and differs from an absent one, which the next test expects to be
    // refused.
    const auto empty = Read<DigitalRenderData>(converter, R"({"digitalPrimitives":[]})");
    EXPECT_TRUE(empty->mDigitalPrimitives.empty());
}

TEST(RenderRecordsTest, DigitalReaderRefusals) {
    const std::string valid =
        R"({"id":7,"type":"Tervan::Graph::DigitalRenderData","startingPx":-2,)"
        R"("digitalPrimitives":[{"widthPx":3,"type":"AlwaysLow"},{"widthPx":1,"type":"AlwaysHigh"}]})";
    // The cases change the second primitive, so the first has been read when the error comes. Type
    // names must match whole, so another case or a trailing space fails. The number 2 is refused
    // although AlwaysHigh has that value, because only names are accepted. 4294967296 and
    // 2147483648 are each one above the largest uint32_t and int.
    const Mutation cases[] = {
        {"/digitalPrimitives", nullptr, Kind::Runtime, "json value is not an array"},
        {"/digitalPrimitives", "{}", Kind::Runtime, "json value is not an array"},
        {"/digitalPrimitives", "null", Kind::Runtime, "json value is not an array"},
        {"/digitalPrimitives/1/type", "\"alwayshigh\"", Kind::Runtime, "No such value"},
        {"/digitalPrimitives/1/type", "\"AlwaysHigh \"", Kind::Runtime, "No such value"},
        {"/digitalPrimitives/1/type", "\"\"", Kind::Runtime, "No such value"},
        {"/digitalPrimitives/1/type", nullptr, Kind::Runtime, "No such value"},
        {"/digitalPrimitives/1/type", "2", Kind::Runtime, "json value is not a string"},
        {"/digitalPrimitives/1/widthPx", "-1", Kind::Runtime, "json value is not a uint32_t"},
        {"/digitalPrimitives/1/widthPx", "4294967296", Kind::Runtime, "json value is not a uint32_t"},
        {"/digitalPrimitives/1/widthPx", "\"3\"", Kind::Runtime, "json value is not a uint32_t"},
        {"/digitalPrimitives/1", "5", Kind::SchemaInvalid, "json schema invalid"},
        {"/digitalPrimitives/1", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/startingPx", "2147483648", Kind::Runtime, "json value is not an int"},
        {"/startingPx", "-0.5", Kind::Runtime, "json value is not an int"},
        {"/id", "-7", Kind::Runtime, "json value is not an uint64_t"},
    };
    DigitalRenderDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Mutation& mutation : cases) {
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement));
    }
    // A JSON null as the root is not taken for an empty record.
    ExpectRefused([&] { converter.FromJson(Parse("null"), registry); }, Kind::SchemaInvalid, "json schema invalid",
                  "not an object");
}

TEST(RenderRecordsTest, PrimitiveFunctionsAndTheRecordsAgree) {
    // Serves only as the source of the allocator. The values built below live in its memory, so it
    // has to outlive them.
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    const DigitalPrimitive primitive{DigitalPrimitiveType::AlwaysHigh, 65};
    EXPECT_EQ(Compact(DigitalPrimitiveToJson(primitive, allocator)), R"({"widthPx":65,"type":"AlwaysHigh"})");

    DigitalPrimitive read;
    // "type" comes first here, the reverse of the writer's order, to show that members are found
    // by name. The parsed document is a temporary, which is enough because the primitive keeps
    // plain numbers and no reference into it.
    DigitalPrimitiveFromJson(read, Parse(R"({"type":"Undefined","widthPx":4})"));
    EXPECT_EQ(read.mType, DigitalPrimitiveType::Undefined);
    EXPECT_EQ(read.mWidthPx, 4u);

    // The record reader replaces the primitives a record already holds.
    DigitalRenderData record;
    // Two old runs against one new one: if the reader appended instead of replacing, three would
    // remain.
    record.mDigitalPrimitives = {{DigitalPrimitiveType::AlwaysLow, 9}, {DigitalPrimitiveType::AlwaysLow, 9}};
    DigitalRenderDataFromJson(record, Parse(R"({"id":3,"digitalPrimitives":[{"type":"AlwaysHigh","widthPx":2}]})"));
    EXPECT_EQ(record.mId, 3u);
    ExpectSamePrimitives({{DigitalPrimitiveType::AlwaysHigh, 2}}, record.mDigitalPrimitives);
    // "startingPx" was absent from the text read above and is written as 0, so the writer gives
    // every member even when the input left some out.
    EXPECT_EQ(Compact(DigitalRenderDataToJson(record, allocator)),
              R"({"id":3,"type":"Tervan::Graph::DigitalRenderData","startingPx":0,)"
              R"("digitalPrimitives":[{"widthPx":2,"type":"AlwaysHigh"}]})");
}

TEST(RenderRecordsTest, WritingAPrimitiveTypeOutsideTheEnumerationFails) {
    DigitalRenderData result;
    // The enumerators cover 0 to 3, so 4 is the first value without a name. The cast itself is
    // well defined, since the enum has a fixed underlying type. A valid run comes first, so the
    // failure strikes in the middle of the array.
    result.mDigitalPrimitives = {{DigitalPrimitiveType::AlwaysLow, 1}, {static_cast<DigitalPrimitiveType>(4), 1}};
    DigitalRenderDataJsonConverter converter;
    const ConverterRegistry registry;
    ExpectRefused([&] { converter.ToJson(result, registry); }, Kind::Runtime, "No such string", "type 4");
    rapidjson::Document document;
    ExpectRefused(
        [&] {
            // 7 contains both known flags and one unknown bit. It is refused as well, so a type is
            // looked up as a whole and not bit by bit.
            DigitalPrimitiveToJson({static_cast<DigitalPrimitiveType>(7), 0}, document.GetAllocator());
        },
        Kind::Runtime, "No such string", "type 7");
}

// ---- Converters together

TEST(RenderRecordsTest, WritersRefuseRecordsOfAnotherClass) {
    RenderRequestDataJsonConverter request;
    AnalogRenderDataJsonConverter analog;
    DigitalRenderDataJsonConverter digital;
    const ConverterRegistry registry;
    // Each converter gets a record that another one handles. All three records share the base
    // class, so the compiler accepts the calls and only the cast at run time can tell them apart.
    EXPECT_THROW(request.ToJson(AnalogRenderData(), registry), std::bad_cast);
    EXPECT_THROW(analog.ToJson(DigitalRenderData(), registry), std::bad_cast);
    EXPECT_THROW(digital.ToJson(RenderRequestData(), registry), std::bad_cast);
}

TEST(RenderRecordsTest, RecordsTravelThroughARegistryAsText) {
    ConverterRegistry registry;
    // The registry takes ownership of the converters, so they live as long as it does.
    registry.AddConverter(std::make_unique<RenderRequestDataJsonConverter>());
    registry.AddConverter(std::make_unique<AnalogRenderDataJsonConverter>());
    registry.AddConverter(std::make_unique<DigitalRenderDataJsonConverter>());

    const RenderRequestData request(11, 640, GraphTime::FromParts({12, 0.5}), 0.25);
    // Here the record becomes text and is parsed again, and the caller names no converter: the
    // registry has to find the right one from the "type" in the text.
    const auto readRequest = registry.FromJson(Compact(registry.ToJson(request)));
    // The pointer form of the cast gives null for a wrong class instead of throwing, which the
    // next line turns into a test failure. `readRequest` keeps ownership, so it must stay alive
    // while the typed pointer is used.
    const auto* typedRequest = dynamic_cast<const RenderRequestData*>(readRequest.get());
    ASSERT_NE(typedRequest, nullptr);
    EXPECT_EQ(typedRequest->mWidthPx, 640u);

    AnalogRenderData analog;
    analog.mId = 12;
    // One vertical segment in column 0, from sample value 1 to 2, enough to show that the Base64
    // text survives printing and parsing.
    analog.mLines = {MakeLine(0, 1, 0, 2)};
    const auto readAnalog = registry.FromJson(Compact(registry.ToJson(analog)));
    const auto* typedAnalog = dynamic_cast<const AnalogRenderData*>(readAnalog.get());
    ASSERT_NE(typedAnalog, nullptr);
    EXPECT_EQ(typedAnalog->mId, 12u);
    EXPECT_TRUE(SameBytes(typedAnalog->mLines, analog.mLines));

    DigitalRenderData digital;
    digital.mId = 13;
    digital.mDigitalPrimitives = {{DigitalPrimitiveType::AlwaysHigh, 5}};
    // The digital text has "id" before "type", unlike the other two, so the registry must not rely
    // on "type" being the first member.
    const auto readDigital = registry.FromJson(Compact(registry.ToJson(digital)));
    const auto* typedDigital = dynamic_cast<const DigitalRenderData*>(readDigital.get());
    // Fatal, because the two checks below dereference the pointer.
    ASSERT_NE(typedDigital, nullptr);
    EXPECT_EQ(typedDigital->mId, 13u);
    ExpectSamePrimitives(digital.mDigitalPrimitives, typedDigital->mDigitalPrimitives);
}

} // namespace
