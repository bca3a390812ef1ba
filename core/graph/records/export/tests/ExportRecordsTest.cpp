/*
 * Tests the export request and result records together with their two JSON converters. Cases build
 * a record or a JSON text, send it through the fixture's helpers and compare the outcome with an
 * expected record, an exact text or an exact error message. Comparing whole texts also fixes the
 * member order and the number format, so reordering the writes in a converter fails here. Larger
 * sets of inputs stand in tables whose rows run under SCOPED_TRACE, which names the row that
 * failed.
 */
#include "graph/records/export/AnalogExportData.h"
#include "graph/records/BitState.h"
#include "graph/records/export/DigitalExportData.h"
#include "graph/records/export/ExportRequestData.h"
#include "graph/records/export/ExportRequestDataJsonConverter.h"
#include "graph/records/export/ExportResultData.h"
#include "graph/records/export/ExportResultDataJsonConverter.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "support/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace {

using Tervan::ConverterRegistry;
using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::TimeRange;
using Tervan::Digital::BitState;
using Tervan::Graph::AnalogExportData;
using Tervan::Graph::DigitalExportData;
using Tervan::Graph::ExportRequestData;
using Tervan::Graph::ExportRequestDataJsonConverter;
using Tervan::Graph::ExportResultData;
using Tervan::Graph::ExportResultDataJsonConverter;
using TestSupport::Compact;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;

using Status = ExportResultData::Status;

// Time zero as the writer prints it: both parts are doubles, hence 0.0 and not 0.
constexpr const char* kZeroTime = R"({"unixTimeMilliseconds":0.0,"fractionalMilliseconds":0.0})";

// The fraction is passed apart from the whole milliseconds so that a case can shift a time by
// 1e-16; added to 2 in a single double, that shift would be rounded away.
GraphTime Time(int64_t milliseconds, double fraction) {
    return GraphTime::FromParts({milliseconds, fraction});
}

SamplingConfiguration Sampling(double rate, int64_t zeroMilliseconds) {
    return SamplingConfiguration{rate, Time(zeroMilliseconds, 0.0)};
}

// The text of a default sampling configuration. The result reader insists on both the rate and the
// zero time, so results written out by hand below need it.
std::string ZeroSampling() {
    return std::string(R"({"sampleRate":0.0,"sampleZeroTime":)") + kZeroTime + "}";
}

// The members every result needs, with `data` appended when given.
std::string ResultJson(const std::string& data) {
    // Id 1 and count 2 are checked again in ResultReaderNeverFailsOnData; change them together.
    std::string json =
        R"({"id":1,"status":"Complete","samplingConfiguration":)" + ZeroSampling() + R"(,"numberOfSamples":2)";
    if (!data.empty()) {
        json += R"(,"data":)" + data;
    }
    return json + "}";
}

// Holds one converter of each kind and an empty registry, which the converters accept but do not
// use. gtest builds a new fixture for each test, so nothing carries over between them. The read
// helpers return the concrete record, which lets a test look at its fields directly.
class ExportRecordsTest : public ::testing::Test {
protected:
    std::string WriteRequest(const ExportRequestData& request) {
        return Compact(mRequestConverter.ToJson(request, mRegistry));
    }
    std::string WriteResult(const ExportResultData& result) {
        return Compact(mResultConverter.ToJson(result, mRegistry));
    }
    std::unique_ptr<ExportRequestData> ReadRequest(const std::string& text) {
        // Kept in a local because the values handed to the converter live inside the document.
        const auto document = Parse(text);
        auto object = mRequestConverter.FromJson(document, mRegistry);
        // Ownership moves from the base pointer to the concrete one. The converter creates exactly
        // this type, so the cast finds it.
        return std::unique_ptr<ExportRequestData>(dynamic_cast<ExportRequestData*>(object.release()));
    }
    std::unique_ptr<ExportResultData> ReadResult(const std::string& text) {
        const auto document = Parse(text);
        auto object = mResultConverter.FromJson(document, mRegistry);
        return std::unique_ptr<ExportResultData>(dynamic_cast<ExportResultData*>(object.release()));
    }

    ConverterRegistry mRegistry;
    ExportRequestDataJsonConverter mRequestConverter;
    ExportResultDataJsonConverter mResultConverter;
};

// ---- Records

TEST_F(ExportRecordsTest, RecordsCarryTheirTypeIds) {
    // The result's name is also what its writer puts into "type", so renaming it changes the JSON.
    EXPECT_EQ(ExportRequestData::GetTypeName().GetName(), "Tervan::Graph::ExportRequestData");
    EXPECT_EQ(ExportResultData::GetTypeName().GetName(), "Tervan::Graph::ExportResultData");
    EXPECT_EQ(ExportRequestData().GetTypeId(), ExportRequestData::GetTypeName());
    EXPECT_EQ(ExportResultData().GetTypeId(), ExportResultData::GetTypeName());
    // This constructor delegates, and the type id is set by the inner one.
    EXPECT_EQ(ExportResultData(1, {}, 0, std::vector<float>{}).GetTypeId(), ExportResultData::GetTypeName());
    EXPECT_EQ(mRequestConverter.GetTypeId(), ExportRequestData::GetTypeName());
    EXPECT_EQ(mResultConverter.GetTypeId(), ExportResultData::GetTypeName());
}

// A default variant holds its first alternative, which is why a default result is digital.
// Swapping the two alternatives of ExportData would make it analog and fail here.
TEST_F(ExportRecordsTest, DefaultsHoldDigitalDataAtLevelLow) {
    const ExportRequestData request;
    EXPECT_EQ(request.mId, 0u);
    EXPECT_TRUE(request.mInterval == TimeRange{});
    EXPECT_FALSE(request.mResampleRate);
    EXPECT_FALSE(request.mDestinationPath);

    const ExportResultData result;
    EXPECT_EQ(result.mStatus, Status::InProgress);
    EXPECT_FALSE(result.mDescription);
    EXPECT_EQ(result.mId, 0u);
    EXPECT_TRUE(result.mSamplingConfiguration == SamplingConfiguration{});
    EXPECT_EQ(result.mNumberOfSamples, 0);
    // ASSERT and not EXPECT, because std::get below throws when the other kind is held.
    ASSERT_TRUE(std::holds_alternative<DigitalExportData>(result.mData));
    const auto& digital = std::get<DigitalExportData>(result.mData);
    EXPECT_EQ(digital.mInitialBitState, BitState::Low);
    EXPECT_FALSE(digital.mTransitions);

    // The count stands on its own: 77 samples are announced while the data stays at its default,
    // without any list.
    const ExportResultData counted(5, Sampling(1000.0, 3), 77);
    EXPECT_EQ(counted.mId, 5u);
    EXPECT_TRUE(counted.mSamplingConfiguration == Sampling(1000.0, 3));
    EXPECT_EQ(counted.mNumberOfSamples, 77);
    EXPECT_TRUE(counted.mData == ExportResultData::ExportData(DigitalExportData()));

    const DigitalExportData transitions(std::vector<int64_t>{1, 2});
    EXPECT_EQ(transitions.mInitialBitState, BitState::Low);
    EXPECT_EQ(transitions.mTransitions, (std::vector<int64_t>{1, 2}));
    // No list and an empty list are two different states: the default constructor gives the first,
    // a given vector the second even without elements.
    EXPECT_FALSE(AnalogExportData().mAnalogSamples);
    EXPECT_EQ(AnalogExportData(std::vector<float>{}).mAnalogSamples, std::vector<float>{});
}

TEST_F(ExportRecordsTest, DigitalExporterResultTakesTheFirstSampleAsInitialLevel) {
    // Of the three samples only the first matters: High becomes the level. The count 4 and the
    // transition at 1 are taken over as given and not derived from the samples.
    const ExportResultData high(3, Sampling(10.0, 0), 4, {BitState::High, BitState::Low, BitState::Low},
                                std::vector<int64_t>{1});
    EXPECT_EQ(high.mStatus, Status::InProgress);
    EXPECT_EQ(high.mNumberOfSamples, 4);
    const auto& digital = std::get<DigitalExportData>(high.mData);
    EXPECT_EQ(digital.mInitialBitState, BitState::High);
    EXPECT_EQ(digital.mTransitions, std::vector<int64_t>{1});

    // No samples: level Low, and the transitions present even when empty.
    const ExportResultData empty(3, Sampling(10.0, 0), 0, std::vector<BitState>{}, std::vector<int64_t>{});
    const auto& none = std::get<DigitalExportData>(empty.mData);
    EXPECT_EQ(none.mInitialBitState, BitState::Low);
    EXPECT_EQ(none.mTransitions, std::vector<int64_t>{});

    // The float vector selects the analog constructor, which replaces the digital default that the
    // inner constructor left in the variant.
    const ExportResultData analog(3, Sampling(10.0, 0), 2, std::vector<float>{0.5F, -1.0F});
    ASSERT_TRUE(std::holds_alternative<AnalogExportData>(analog.mData));
    EXPECT_EQ(std::get<AnalogExportData>(analog.mData).mAnalogSamples, (std::vector<float>{0.5F, -1.0F}));
}

// The lists are reserved but left empty, so a count based on size() would give 0 where capacity
// gives the expected bytes.
TEST_F(ExportRecordsTest, MemoryBytesOfAResultCountOnlyTheReservedSampleList) {
    EXPECT_EQ(ExportResultData().GetMemoryBytes(), 0u);
    ExportResultData described;
    // A thousand characters of description leave the figure at 0, since only the sample list is
    // measured.
    described.mDescription = std::string(1000, 'x');
    EXPECT_EQ(described.GetMemoryBytes(), 0u);
    EXPECT_EQ(ExportResultData(1, {}, 0, std::vector<float>{}).GetMemoryBytes(), 0u);

    std::vector<float> samples;
    samples.reserve(1000);
    ExportResultData analog;
    analog.mData = AnalogExportData();
    // The list is moved in and not passed to the constructor, which copies it: a copy need not
    // keep the reserved room. 1000 floats of 4 bytes give 4000.
    std::get<AnalogExportData>(analog.mData).mAnalogSamples = std::move(samples);
    EXPECT_EQ(analog.GetMemoryBytes(), 4000u);

    std::vector<int64_t> transitions;
    transitions.reserve(10);
    ExportResultData digital;
    // Default data is digital, so std::get finds it without an assignment first. Ten positions of
    // 8 bytes give 80.
    std::get<DigitalExportData>(digital.mData).mTransitions = std::move(transitions);
    EXPECT_EQ(digital.GetMemoryBytes(), 80u);
}

// A request reports the size of the record and a result that of its list, so neither the 4096
// characters of the path nor the rate changes the figure here.
TEST_F(ExportRecordsTest, MemoryBytesOfARequestAreTheRecordSize) {
    ExportRequestData withPath;
    withPath.mDestinationPath = std::string(4096, 'p');
    withPath.mResampleRate = 2.0;
    EXPECT_EQ(ExportRequestData().GetMemoryBytes(), sizeof(ExportRequestData));
    EXPECT_EQ(withPath.GetMemoryBytes(), sizeof(ExportRequestData));
}

// Each row changes one field in a copy of the base and says whether the two still count as equal.
// A field forgotten in operator== would fail under the name of its row.
TEST_F(ExportRecordsTest, RequestsAreEqualWhenEveryFieldIs) {
    ExportRequestData base;
    base.mId = 4;
    base.mInterval = TimeRange{Time(1, 0.0), Time(2, 0.0)};
    base.mResampleRate = 10.0;
    base.mDestinationPath = "/tmp/out.bin";
    EXPECT_TRUE(base == base);

    struct Case {
        const char* name;
        // A plain function pointer is enough because lambdas without captures convert to one.
        void (*change)(ExportRequestData&);
        bool equal;
    };
    // An absent path, an empty path and another path each differ from the base. The interval's end
    // shifted by 1e-16 ms stays within the epsilon, while a shift from 2 to 3 ms does not.
    const std::vector<Case> cases = {
        {"id", [](ExportRequestData& r) { r.mId = 5; }, false},
        {"interval end", [](ExportRequestData& r) { r.mInterval.mEnd = Time(3, 0.0); }, false},
        {"interval within epsilon", [](ExportRequestData& r) { r.mInterval.mEnd = Time(2, 1e-16); }, true},
        {"rate", [](ExportRequestData& r) { r.mResampleRate = 10.5; }, false},
        {"rate absent", [](ExportRequestData& r) { r.mResampleRate.reset(); }, false},
        {"path", [](ExportRequestData& r) { r.mDestinationPath = "/tmp/other.bin"; }, false},
        {"path absent", [](ExportRequestData& r) { r.mDestinationPath.reset(); }, false},
        {"path empty", [](ExportRequestData& r) { r.mDestinationPath = ""; }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ExportRequestData changed = base;
        entry.change(changed);
        // Both directions are compared, so an asymmetric operator== would show.
        EXPECT_EQ(changed == base, entry.equal);
        EXPECT_EQ(base == changed, entry.equal);
    }

    // The rate is compared as a plain double and NaN is unequal to itself, so even one and the
    // same object fails the comparison.
    ExportRequestData nan = base;
    nan.mResampleRate = std::nan("");
    EXPECT_FALSE(nan == nan);
}

// The same scheme for results. The base holds analog samples, which is what lets the "sample" row
// reach into the list with std::get and at(1).
TEST_F(ExportRecordsTest, ResultsAreEqualWhenEveryFieldIs) {
    const ExportResultData base(4, Sampling(100.0, 5), 3, std::vector<float>{1.0F, 2.0F});
    EXPECT_TRUE(base == base);

    struct Case {
        const char* name;
        void (*change)(ExportResultData&);
        bool equal;
    };
    // A zero time 1e-16 ms later still counts as equal, a rate of 100.5 against 100.0 does not. An
    // empty description differs from an absent one, as presence is compared before content.
    const std::vector<Case> cases = {
        {"status", [](ExportResultData& r) { r.mStatus = Status::Complete; }, false},
        {"description", [](ExportResultData& r) { r.mDescription = ""; }, false},
        {"id", [](ExportResultData& r) { r.mId = 0; }, false},
        {"rate", [](ExportResultData& r) { r.mSamplingConfiguration.mSampleRate = 100.5; }, false},
        {"zero time within epsilon",
         [](ExportResultData& r) { r.mSamplingConfiguration.mSampleZeroTime = Time(5, 1e-16); }, true},
        {"count", [](ExportResultData& r) { r.mNumberOfSamples = 2; }, false},
        {"sample", [](ExportResultData& r) { std::get<AnalogExportData>(r.mData).mAnalogSamples->at(1) = 2.5F; },
         false},
        {"samples absent", [](ExportResultData& r) { r.mData = AnalogExportData(); }, false},
        // Digital data never equals analog data.
        {"other kind", [](ExportResultData& r) { r.mData = DigitalExportData(); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ExportResultData changed = base;
        entry.change(changed);
        EXPECT_EQ(changed == base, entry.equal);
        EXPECT_EQ(base == changed, entry.equal);
    }

    // Vectors compare element by element with the float ==, so a single NaN sample makes the whole
    // result unequal to itself.
    const ExportResultData nan(4, Sampling(100.0, 5), 1, std::vector<float>{std::nanf("")});
    EXPECT_FALSE(nan == nan);

    // An absent level is not Low, and an empty transition list is not an absent one. The JSON
    // reader depends on this distinction too, since null, a missing member and an empty list lead
    // to different records.
    DigitalExportData noLevel;
    noLevel.mInitialBitState = std::nullopt;
    const DigitalExportData low;
    EXPECT_FALSE(noLevel == low);
    EXPECT_FALSE(low == noLevel);
    EXPECT_FALSE(DigitalExportData(std::vector<int64_t>{}) == low);
}

// ---- Request JSON

TEST_F(ExportRecordsTest, RequestIsWrittenWithoutType) {
    // With defaults only two members are written; the absent rate and path leave no trace, not
    // even a null.
    const std::string interval = std::string(R"({"begin":)") + kZeroTime + R"(,"end":)" + kZeroTime + "}";
    EXPECT_EQ(WriteRequest(ExportRequestData()), R"({"id":0,"interval":)" + interval + "}");

    ExportRequestData request;
    // The largest id, 2^64 - 1, shows that the id is written as an unsigned 64-bit integer; a
    // double could not hold all of its digits.
    request.mId = std::numeric_limits<uint64_t>::max();
    request.mInterval = TimeRange{Time(1000, 0.5), Time(2000, 0.0)};
    request.mResampleRate = 5.0;
    request.mDestinationPath = "/data/export.bin";
    EXPECT_EQ(WriteRequest(request),
              R"({"id":18446744073709551615,"interval":{"begin":{"unixTimeMilliseconds":1000.0,)"
              R"("fractionalMilliseconds":0.5},"end":{"unixTimeMilliseconds":2000.0,"fractionalMilliseconds":0.0}},)"
              R"("resampleRate":5.0,"destinationPath":"/data/export.bin"})");

    // Presence decides and not length: an empty path is still written.
    ExportRequestData pathOnly;
    pathOnly.mDestinationPath = "";
    EXPECT_EQ(WriteRequest(pathOnly), R"({"id":0,"interval":)" + interval + R"(,"destinationPath":""})");
}

// Sends unusual but valid values out and back: the largest id, a time below zero, a rate below 1
// and a path with characters outside ASCII. The fractions 0.5, 0.25 and 0.125 are powers of two,
// so they are exact in a double.
TEST_F(ExportRecordsTest, RequestRoundTrips) {
    ExportRequestData request;
    request.mId = std::numeric_limits<uint64_t>::max();
    request.mInterval = TimeRange{Time(-1000, -0.5), Time(2000, 0.25)};
    request.mResampleRate = 0.125;
    request.mDestinationPath = "/data/ünïcode path.bin";
    EXPECT_TRUE(*ReadRequest(WriteRequest(request)) == request);

    const ExportRequestData plain;
    const auto read = ReadRequest(WriteRequest(plain));
    EXPECT_TRUE(*read == plain);
    // Comparing the texts as well is stricter than operator==, which would let a time differ
    // within the epsilon.
    EXPECT_EQ(WriteRequest(*read), WriteRequest(plain));
}

TEST_F(ExportRecordsTest, RequestReaderTakesOptionalMembersWhenPresent) {
    // The closing brace is left off so that each case can append its own members. Empty objects
    // for "begin" and "end" are accepted as times.
    const std::string head = std::string(R"({"id":7,"interval":{"begin":{},"end":{}})");
    auto request = ReadRequest(head + "}");
    EXPECT_EQ(request->mId, 7u);
    EXPECT_FALSE(request->mResampleRate);
    EXPECT_FALSE(request->mDestinationPath);

    // An integer in the text is good enough for the double: 5 is read as 5.0.
    request = ReadRequest(head + R"(,"resampleRate":5})");
    EXPECT_EQ(request->mResampleRate, 5.0);

    // An empty path counts as present, and the foreign "type" does not disturb the read, as this
    // reader never looks at it.
    request = ReadRequest(head + R"(,"destinationPath":"","type":"Anything"})");
    EXPECT_EQ(request->mDestinationPath, "");

    // A path is read whole, so that the export refuses it rather than write to the shorter path before the zero.
    request = ReadRequest(head + R"(,"destinationPath":"/tmp/a.csv\u0000/../b.bin"})");
    // The length is given because a string built from the bare literal would end at the zero: 10
    // characters, the zero and 9 more make 20. The escape \0 ends before '/', which is no octal
    // digit.
    EXPECT_EQ(request->mDestinationPath, std::string("/tmp/a.csv\0/../b.bin", 20));
}

// Each row gives a request text and the exact message with which the read must fail. The messages
// tell which member was refused, so the rows also fix the order of reading.
TEST_F(ExportRecordsTest, RequestReaderRefusesMalformedMembers) {
    struct Case {
        std::string json;
        const char* message;
    };
    const std::string interval = R"("interval":{"begin":{},"end":{}})";
    // The ids 1.0 and 1e3 are whole numbers, yet rapidjson parses text with a fraction or an
    // exponent as a double, not as an integer. In "[1]" the lookup of "/id" finds nothing, so an
    // array fails just like an object without an id. Null is refused for the optional members as
    // well: only leaving them out means absent.
    const std::vector<Case> cases = {
        {"{" + interval + "}", "json value is not an uint64_t"},
        {"{\"id\":-1," + interval + "}", "json value is not an uint64_t"},
        {"{\"id\":1.0," + interval + "}", "json value is not an uint64_t"},
        {"{\"id\":1e3," + interval + "}", "json value is not an uint64_t"},
        {"[1]", "json value is not an uint64_t"},
        {R"({"id":1})", "json schema invalid"},
        {R"({"id":1,"interval":null})", "json schema invalid"},
        {R"({"id":1,"interval":{"begin":{}}})", "json schema invalid"},
        {R"({"id":1,"interval":{"begin":{},"end":5}})", "json schema invalid"},
        {"{\"id\":1," + interval + R"(,"resampleRate":null})", "json value is not a double"},
        {"{\"id\":1," + interval + R"(,"resampleRate":"5"})", "json value is not a double"},
        {"{\"id\":1," + interval + R"(,"destinationPath":null})", "json value is not a string"},
        {"{\"id\":1," + interval + R"(,"destinationPath":3})", "json value is not a string"},
        // Reading order decides which failure is reported.
        {R"({"id":-1,"interval":null,"resampleRate":null})", "json value is not an uint64_t"},
        {R"({"id":1,"interval":null,"resampleRate":null})", "json schema invalid"},
        {"{\"id\":1," + interval + R"(,"resampleRate":null,"destinationPath":null})", "json value is not a double"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        EXPECT_EQ(RuntimeErrorMessage([&] { ReadRequest(entry.json); }), entry.message);
    }
}

// ---- Result JSON

TEST_F(ExportRecordsTest, DefaultResultIsWrittenWithDigitalDataAtLevelLow) {
    // Description and transitions are absent in a default result and so are not written. The level
    // is present from the start, which is why "initialBitState" appears.
    EXPECT_EQ(WriteResult(ExportResultData()),
              R"({"type":"Tervan::Graph::ExportResultData","id":0,"status":"InProgress","samplingConfiguration":)" +
                  ZeroSampling() +
                  R"(,"numberOfSamples":0,"data":{"type":"DigitalExportData","initialBitState":"Low"}})");
}

// Fixes the member order with each optional member present, including "transitions" before
// "initialBitState". The extremes check the integer types: an unsigned id of 2^64 - 1 and a signed
// position of -2^63. The count -3 is written as it stands.
TEST_F(ExportRecordsTest, ResultIsWrittenWithEveryMemberInOrder) {
    ExportResultData digital(std::numeric_limits<uint64_t>::max(), Sampling(1000000.0, 1700000000000), -3,
                             {BitState::High}, std::vector<int64_t>{0, 5, std::numeric_limits<int64_t>::min()});
    // Status and description are no constructor arguments, so they are set afterwards.
    digital.mStatus = Status::Complete;
    digital.mDescription = "done";
    EXPECT_EQ(WriteResult(digital),
              R"({"type":"Tervan::Graph::ExportResultData","description":"done","id":18446744073709551615,)"
              R"("status":"Complete","samplingConfiguration":{"sampleRate":1000000.0,"sampleZeroTime":)"
              R"({"unixTimeMilliseconds":1700000000000.0,"fractionalMilliseconds":0.0}},"numberOfSamples":-3,)"
              R"("data":{"type":"DigitalExportData","transitions":[0,5,-9223372036854775808],)"
              R"("initialBitState":"High"}})");

    // 0.1F is only close to 0.1, and the double it widens to prints as 0.10000000149011612. The
    // values 1.0 and -2.5 are exact in a float and print short.
    ExportResultData analog(2, {}, 3, std::vector<float>{0.1F, 1.0F, -2.5F});
    analog.mStatus = Status::Aborted;
    EXPECT_EQ(WriteResult(analog),
              R"({"type":"Tervan::Graph::ExportResultData","id":2,"status":"Aborted","samplingConfiguration":)" +
                  ZeroSampling() +
                  R"(,"numberOfSamples":3,"data":{"type":"AnalogExportData",)"
                  R"("analogSamples":[0.10000000149011612,1.0,-2.5]}})");
}

// Sets absent against empty for both kinds of data: an absent list gives no member, an empty one
// gives []. The statuses Error and Aborted are written along the way.
TEST_F(ExportRecordsTest, ResultWritesEachStatusAndEachOptionalListByPresence) {
    struct Case {
        const char* name;
        ExportResultData result;
        // Holds the quoted status; the data text comes from the list further down.
        std::string statusAndData;
    };
    ExportResultData error;
    error.mStatus = Status::Error;
    ExportResultData noLevel;
    std::get<DigitalExportData>(noLevel.mData).mInitialBitState.reset();
    ExportResultData abortedAnalog;
    abortedAnalog.mStatus = Status::Aborted;
    abortedAnalog.mData = AnalogExportData();
    const std::vector<Case> cases = {
        {"error", error, R"("Error")"},
        {"no level", noLevel, R"("InProgress")"},
        {"empty transitions", ExportResultData(0, {}, 0, std::vector<BitState>{}, std::vector<int64_t>{}),
         R"("InProgress")"},
        {"aborted analog without samples", abortedAnalog, R"("Aborted")"},
        {"empty analog samples", ExportResultData(0, {}, 0, std::vector<float>{}), R"("InProgress")"},
    };
    // Matched with the cases by index, so a row added to one list needs its partner at the same
    // place in the other.
    const std::vector<std::string> data = {
        R"({"type":"DigitalExportData","initialBitState":"Low"})",
        R"({"type":"DigitalExportData"})",
        R"({"type":"DigitalExportData","transitions":[],"initialBitState":"Low"})",
        R"({"type":"AnalogExportData"})",
        R"({"type":"AnalogExportData","analogSamples":[]})",
    };
    // Runs by index because the cases and their data texts are two parallel lists.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(WriteResult(cases[i].result), R"({"type":"Tervan::Graph::ExportResultData","id":0,"status":)" +
                                                    cases[i].statusAndData + R"(,"samplingConfiguration":)" +
                                                    ZeroSampling() + R"(,"numberOfSamples":0,"data":)" + data[i] + "}");
    }
}

// A cast can put a value into an enumeration that none of its names covers. The status 'X' is
// missing from the converter's table and the level 2 is refused by EnumToJson; both end with the
// same message, and no document is returned.
TEST_F(ExportRecordsTest, ResultWriterRefusesValuesOutsideTheEnumerations) {
    ExportResultData status;
    status.mStatus = static_cast<Status>('X');
    EXPECT_EQ(RuntimeErrorMessage([&] { WriteResult(status); }), "No such string");
    ExportResultData level;
    std::get<DigitalExportData>(level.mData).mInitialBitState = static_cast<BitState>(2);
    EXPECT_EQ(RuntimeErrorMessage([&] { WriteResult(level); }), "No such string");
}

// Digital, analog and default results are written, read, compared and written again. The samples
// -1e30 and the smallest denormal check the ends of the float range: widening to double is exact,
// so narrowing must return the same float.
TEST_F(ExportRecordsTest, ResultRoundTrips) {
    ExportResultData digital(9, Sampling(500.0, 12), 100, {BitState::High, BitState::Low},
                             std::vector<int64_t>{1, 50, 99});
    digital.mStatus = Status::Complete;
    digital.mDescription = "exported";
    ExportResultData analog(std::numeric_limits<uint64_t>::max(), Sampling(0.5, -7), 4,
                            std::vector<float>{0.1F, -1e30F, std::numeric_limits<float>::denorm_min(), 3.0F});
    analog.mStatus = Status::Error;
    const ExportResultData plain;
    // A list of pointers avoids copying the three records, as an initializer_list holds copies of
    // its elements.
    for (const ExportResultData* expected : std::initializer_list<const ExportResultData*>{&digital, &analog, &plain}) {
        const std::string written = WriteResult(*expected);
        SCOPED_TRACE(written);
        const auto read = ReadResult(written);
        EXPECT_TRUE(*read == *expected);
        // Equal texts show that the reading lost nothing the writer puts out, down to times that
        // differ by less than the epsilon.
        EXPECT_EQ(WriteResult(*read), written);
    }
}

// The reader starts from default data, whose level is Low, and a missing member leaves it there.
// Only a JSON null would clear the level, and the writer leaves the member out instead of writing
// one.
TEST_F(ExportRecordsTest, AbsentInitialLevelIsNotWrittenAndSoReadsBackAsLow) {
    ExportResultData noLevel;
    std::get<DigitalExportData>(noLevel.mData).mInitialBitState = std::nullopt;
    const std::string written = WriteResult(noLevel);
    // The closing brace right after the type shows that neither the level nor the transitions were
    // written. The text is streamed so that a failure prints it.
    EXPECT_NE(written.find(R"("data":{"type":"DigitalExportData"})"), std::string::npos) << written;
    EXPECT_TRUE(ReadResult(written)->mData == ExportResultData::ExportData(DigitalExportData()));
}

// Works like the request's table, with one text and one exact message per row. It covers the
// members in reading order: description, id, status, sampling configuration, count.
TEST_F(ExportRecordsTest, ResultReaderRefusesMalformedMembers) {
    struct Case {
        std::string json;
        const char* message;
    };
    const std::string sampling = R"("samplingConfiguration":)" + ZeroSampling();
    // Closes the object with valid members, so that a row using it can fail only on what stands
    // before the tail.
    const std::string tail = "," + sampling + R"(,"numberOfSamples":0})";
    // A missing status fails as an unknown name, while null or a number fails as "not a string".
    // Within the sampling configuration the rate is read first: without it the message is "json
    // value is not a double", and only with a valid rate does a bad zero time give "json schema
    // invalid". 9223372036854775808 is one more than the largest int64_t, and 1.0 is refused
    // because it is parsed as a double.
    const std::vector<Case> cases = {
        {R"({"description":null,"id":1,"status":"Complete")" + tail, "json value is not a string"},
        {R"({"description":5,"id":1,"status":"Complete")" + tail, "json value is not a string"},
        {R"({"status":"Complete")" + tail, "json value is not an uint64_t"},
        {R"({"id":-1,"status":"Complete")" + tail, "json value is not an uint64_t"},
        {R"({"id":1.5,"status":"Complete")" + tail, "json value is not an uint64_t"},
        {R"({"id":1)" + tail, "No such value"},
        {R"({"id":1,"status":"complete")" + tail, "No such value"},
        {R"({"id":1,"status":"Complete ")" + tail, "No such value"},
        {R"({"id":1,"status":"")" + tail, "No such value"},
        {R"({"id":1,"status":"Complete\u0000")" + tail, "No such value"},
        {R"({"id":1,"status":67)" + tail, "json value is not a string"},
        {R"({"id":1,"status":null)" + tail, "json value is not a string"},
        {R"({"id":1,"status":"Complete","numberOfSamples":0})", "json value is not a double"},
        {R"({"id":1,"status":"Complete","samplingConfiguration":[],"numberOfSamples":0})",
         "json value is not a double"},
        {R"({"id":1,"status":"Complete","samplingConfiguration":{"sampleZeroTime":{}},"numberOfSamples":0})",
         "json value is not a double"},
        {R"({"id":1,"status":"Complete","samplingConfiguration":{"sampleRate":"1","sampleZeroTime":{}},)"
         R"("numberOfSamples":0})",
         "json value is not a double"},
        {R"({"id":1,"status":"Complete","samplingConfiguration":{"sampleRate":1},"numberOfSamples":0})",
         "json schema invalid"},
        {R"({"id":1,"status":"Complete","samplingConfiguration":{"sampleRate":1,"sampleZeroTime":2},)"
         R"("numberOfSamples":0})",
         "json schema invalid"},
        {R"({"id":1,"status":"Complete",)" + sampling + "}", "json value is not an int64_t"},
        {R"({"id":1,"status":"Complete",)" + sampling + R"(,"numberOfSamples":9223372036854775808})",
         "json value is not an int64_t"},
        {R"({"id":1,"status":"Complete",)" + sampling + R"(,"numberOfSamples":1.0})", "json value is not an int64_t"},
        // Reading order decides which failure is reported.
        {R"({"description":null,"id":-1})", "json value is not a string"},
        {R"({"id":-1,"status":"x"})", "json value is not an uint64_t"},
        {R"({"id":1,"status":"x"})", "No such value"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        EXPECT_EQ(RuntimeErrorMessage([&] { ReadResult(entry.json); }), entry.message);
    }
}

// Reads each name back to its status. The writer tests cover the same four names in the other
// direction.
TEST_F(ExportRecordsTest, ResultReaderTakesEachStatusByName) {
    const std::vector<std::pair<const char*, Status>> cases = {
        {"InProgress", Status::InProgress},
        {"Complete", Status::Complete},
        {"Error", Status::Error},
        {"Aborted", Status::Aborted},
    };
    for (const auto& [name, status] : cases) {
        SCOPED_TRACE(name);
        const auto result = ReadResult(R"({"id":1,"status":")" + std::string(name) + R"(","samplingConfiguration":)" +
                                       ZeroSampling() + R"(,"numberOfSamples":0})");
        EXPECT_EQ(result->mStatus, status);
    }
}

// Whatever stands in "data", the read must succeed. Each row pairs a data text with the variant it
// has to produce, from missing and mistyped values through broken lists to valid data of both
// kinds.
TEST_F(ExportRecordsTest, ResultReaderNeverFailsOnData) {
    struct Case {
        const char* data; // empty: no "data" member
        ExportResultData::ExportData expected;
    };
    // Three digital records that differ from the default by their level or their transitions, for
    // the rows where the reader must have taken something from the text.
    DigitalExportData noLevel;
    noLevel.mInitialBitState.reset();
    DigitalExportData highWithTransitions(std::vector<int64_t>{3, -4});
    highWithTransitions.mInitialBitState = BitState::High;
    DigitalExportData noLevelEmptyTransitions(std::vector<int64_t>{});
    noLevelEmptyTransitions.mInitialBitState.reset();
    // What remains when neither kind can be read. A bare digital object reads to the same value,
    // since all its members stay at their defaults.
    const DigitalExportData fallback;
    // For the level, {} and [] set the default, Low, while null clears it. For the transitions, {}
    // counts as empty but {"a":1} goes on to the array check and fails. One bad element drops the
    // whole list: [1,"2"] does not leave a 1 behind. Among the samples, 18446744073709551615 is in
    // range and rounds to the nearest float, whereas 1e300 and -1e39 lie beyond the largest one,
    // about 3.4e38.
    const std::vector<Case> cases = {
        {"", fallback},
        {"null", fallback},
        {"[]", fallback},
        {R"("DigitalExportData")", fallback},
        {"{}", fallback},
        {R"({"type":"Other"})", fallback},
        {R"({"type":"digitalExportData"})", fallback},
        {R"({"type":5})", fallback},
        {R"({"type":"DigitalExportData"})", fallback},
        {R"({"type":"DigitalExportData","transitions":[3,-4],"initialBitState":"High"})", highWithTransitions},
        {R"({"type":"DigitalExportData","initialBitState":null})", noLevel},
        {R"({"type":"DigitalExportData","initialBitState":{}})", fallback},
        {R"({"type":"DigitalExportData","initialBitState":[]})", fallback},
        {R"({"type":"DigitalExportData","transitions":[],"initialBitState":null})", noLevelEmptyTransitions},
        {R"({"type":"DigitalExportData","transitions":{},"initialBitState":null})", noLevelEmptyTransitions},
        {R"({"type":"DigitalExportData","transitions":null})", fallback},
        // A digital object that cannot be read, and is no analog object either, leaves the default.
        {R"({"type":"DigitalExportData","transitions":5})", fallback},
        {R"({"type":"DigitalExportData","transitions":[1.5]})", fallback},
        {R"({"type":"DigitalExportData","transitions":[1,"2"]})", fallback},
        {R"({"type":"DigitalExportData","transitions":{"a":1}})", fallback},
        {R"({"type":"DigitalExportData","transitions":[9223372036854775808]})", fallback},
        {R"({"type":"DigitalExportData","initialBitState":"low"})", fallback},
        {R"({"type":"DigitalExportData","initialBitState":1})", fallback},
        {R"({"type":"DigitalExportData","initialBitState":true})", fallback},
        {R"({"type":"DigitalExportData","initialBitState":["High"]})", fallback},
        {R"({"type":"AnalogExportData"})", AnalogExportData()},
        {R"({"type":"AnalogExportData","analogSamples":null})", AnalogExportData()},
        {R"({"type":"AnalogExportData","analogSamples":[1,2.5]})", AnalogExportData(std::vector<float>{1.0F, 2.5F})},
        {R"({"type":"AnalogExportData","analogSamples":[-1e30,18446744073709551615]})",
         AnalogExportData(std::vector<float>{-1e30F, 18446744073709551615.0F})},
        {R"({"type":"AnalogExportData","analogSamples":[]})", AnalogExportData(std::vector<float>{})},
        {R"({"type":"AnalogExportData","analogSamples":{}})", AnalogExportData(std::vector<float>{})},
        {R"({"type":"AnalogExportData","analogSamples":[1,"2"]})", fallback},
        {R"({"type":"AnalogExportData","analogSamples":3})", fallback},
        // Beyond the float range a sample has no float value.
        {R"({"type":"AnalogExportData","analogSamples":[1e300]})", fallback},
        {R"({"type":"AnalogExportData","analogSamples":[-1e39]})", fallback},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.data);
        const auto result = ReadResult(ResultJson(entry.data));
        // Comparing the variants checks the kind as well, so analog data without samples cannot
        // pass for the digital default.
        EXPECT_TRUE(result->mData == entry.expected);
        // The other members are read whatever the data holds.
        EXPECT_EQ(result->mId, 1u);
        EXPECT_EQ(result->mNumberOfSamples, 2);
    }
}

// Reading and writing again settles on one form: "transitions":{} becomes [] and a missing level
// becomes "Low". A level cleared by null is left out of the new text.
TEST_F(ExportRecordsTest, MissingInitialLevelIsWrittenBackAsLow) {
    const auto result = ReadResult(ResultJson(R"({"type":"DigitalExportData","transitions":{}})"));
    // The temporary document lives until the end of the full expression, long enough for Compact
    // to print the member taken from it.
    EXPECT_EQ(Compact(mResultConverter.ToJson(*result, mRegistry)["data"]),
              R"({"type":"DigitalExportData","transitions":[],"initialBitState":"Low"})");
    const auto cleared = ReadResult(ResultJson(R"({"type":"DigitalExportData","initialBitState":null})"));
    EXPECT_EQ(Compact(mResultConverter.ToJson(*cleared, mRegistry)["data"]), R"({"type":"DigitalExportData"})");
}

// ---- Converters

TEST_F(ExportRecordsTest, WritersRefuseTheOtherRecord) {
    // The writers cast to a reference, which throws on a foreign record where a pointer cast would
    // give null.
    EXPECT_THROW(mRequestConverter.ToJson(ExportResultData(), mRegistry), std::bad_cast);
    EXPECT_THROW(mResultConverter.ToJson(ExportRequestData(), mRegistry), std::bad_cast);
}

// Goes through a registry holding both converters instead of calling one directly, so the right
// one has to be found from the record on writing and from "type" on reading.
TEST_F(ExportRecordsTest, RegistryReadsAResultByItsType) {
    ConverterRegistry registry;
    // Filled by push_back because an initializer list would have to copy its elements, and a
    // unique_ptr cannot be copied.
    std::vector<std::unique_ptr<Tervan::Converter>> converters;
    converters.push_back(std::make_unique<ExportRequestDataJsonConverter>());
    converters.push_back(std::make_unique<ExportResultDataJsonConverter>());
    registry.AddConverters(std::move(converters));

    const ExportResultData result(3, Sampling(10.0, 1), 2, std::vector<float>{1.0F, 2.0F});
    const auto read = registry.FromJson(registry.ToJson(result));
    const auto* typed = dynamic_cast<const ExportResultData*>(read.get());
    // ASSERT stops the test here, before the next line dereferences the pointer.
    ASSERT_NE(typed, nullptr);
    EXPECT_TRUE(*typed == result);
    // A request carries no "type", so it is converted only by its own converter.
    ExportRequestData request;
    EXPECT_FALSE(registry.ToJson(request).HasMember("type"));
}

} // namespace
