/*
 * Checks sampling configuration, JSON and vector records for their type ids, their reported memory
 * size and, for the byte vector, their JSON form. The type id test walks a table of function
 * pointers, so one loop treats unrelated classes alike. The footprint test is instantiated once
 * per element type, with fixed-number cases beside it. The JSON tests share a fixture whose
 * registry holds just the byte vector's converter, and they reach the same conversion through the
 * registry, a converter of their own or the record's own methods.
 */
#include "support/JsonTestSupport.h"
#include "graph/engine/Data.h"
#include "graph/records/JsonData.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using TestSupport::RuntimeErrorMessage;
using TestSupport::Parse;

using Tervan::ConverterRegistry;
using Tervan::ToFromJsonConverter;
using Tervan::Graph::Data;
using Tervan::Graph::JsonData;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::VectorData;

using ByteData = VectorData<uint8_t>;

// ---- Type ids

struct TypeIdCase {
    // Both static accessors are kept, because the test requires them to return equal ids.
    Tervan::TypeId (*typeName)();
    Tervan::TypeId (*typeId)();
    // Builds a new record on demand, so the id its constructor passed on can be compared with the
    // static one.
    std::shared_ptr<const Data> (*make)();
    std::string text;
};

// Record appears in no parameter, so callers must name it explicitly; make must build that same
// class, which nothing here enforces at compile time.
template <typename Record>
TypeIdCase CaseFor(std::shared_ptr<const Data> (*make)(), std::string text) {
    return {&Record::GetTypeName, &Record::TypeId, make, std::move(text)};
}

// The return type is the base pointer, so the address of each instantiation fits TypeIdCase::make.
template <typename T>
std::shared_ptr<const Data> MakeVector() {
    return std::make_shared<VectorData<T>>();
}

std::vector<TypeIdCase> TypeIdCases() {
    return {
        CaseFor<SamplingConfigurationData>(
            [] {
                // The explicit conversion gives the lambda exactly the return type of make;
                // without it the lambda would return a pointer to the derived class and could not
                // become that function pointer.
                return std::shared_ptr<const Data>(
                    std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{}, 0.0));
            },
            "Tervan::Graph::SamplingConfigurationData"),
        CaseFor<JsonData>([] { return std::shared_ptr<const Data>(std::make_shared<JsonData>()); },
                          "Tervan::Graph::JsonData"),
        CaseFor<VectorData<int8_t>>(&MakeVector<int8_t>, "Tervan::Graph::VectorData<int8_t>"),
        CaseFor<VectorData<uint8_t>>(&MakeVector<uint8_t>, "Tervan::Graph::VectorData<uint8_t>"),
        CaseFor<VectorData<int16_t>>(&MakeVector<int16_t>, "Tervan::Graph::VectorData<int16_t>"),
        CaseFor<VectorData<uint16_t>>(&MakeVector<uint16_t>, "Tervan::Graph::VectorData<uint16_t>"),
        CaseFor<VectorData<int32_t>>(&MakeVector<int32_t>, "Tervan::Graph::VectorData<int32_t>"),
        CaseFor<VectorData<uint32_t>>(&MakeVector<uint32_t>, "Tervan::Graph::VectorData<uint32_t>"),
        CaseFor<VectorData<int64_t>>(&MakeVector<int64_t>, "Tervan::Graph::VectorData<int64_t>"),
        CaseFor<VectorData<uint64_t>>(&MakeVector<uint64_t>, "Tervan::Graph::VectorData<uint64_t>"),
        CaseFor<VectorData<float>>(&MakeVector<float>, "Tervan::Graph::VectorData<float>"),
        CaseFor<VectorData<double>>(&MakeVector<double>, "Tervan::Graph::VectorData<double>"),
    };
}

// Takes the text in the table as the expected name, so renaming a record class's id means changing
// its row too.
TEST(DataRecordsTest, EachRecordClassCarriesItsOwnTypeId) {
    const auto cases = TypeIdCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& entry = cases[i];
        SCOPED_TRACE(entry.text);
        const Tervan::TypeId id = entry.typeName();
        EXPECT_EQ(id.GetName(), entry.text);
        EXPECT_EQ(entry.typeId(), id);
        EXPECT_EQ(entry.typeName(), id) << "the id must be the same object on every call";
        EXPECT_EQ(entry.make()->GetTypeId(), id) << "the constructor must pass the class's own id";
        // Comparing with earlier rows only covers each pair once: 12 rows give 66 comparisons, and
        // no row is compared with itself.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(cases[j].typeName(), id) << cases[j].text;
        }
    }
}

TEST(DataRecordsTest, CopiesKeepTheTypeIdAndShareTheSamples) {
    const VectorData<int16_t> original(std::vector<int16_t>{1, 2, 3});
    const VectorData<int16_t> copy(original);
    EXPECT_EQ(copy.GetTypeId(), VectorData<int16_t>::GetTypeName());
    // Compares the pointers, not the elements, so a deep copy holding 1, 2, 3 would fail here.
    EXPECT_EQ(copy.mData, original.mData);
}

// ---- Memory footprints

template <typename T>
class VectorDataFootprintTest : public ::testing::Test {};

using ElementTypes =
    ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double>;
TYPED_TEST_SUITE(VectorDataFootprintTest, ElementTypes);

// Runs for every type in ElementTypes. Reserving 1000 and then resizing to 10 keeps size and
// capacity apart, so a footprint computed from the size would come out too small.
TYPED_TEST(VectorDataFootprintTest, CountsTheRecordAndTheVectorsCapacityNotItsSize) {
    std::vector<TypeParam> elements;
    elements.reserve(1000);
    elements.resize(10);
    // Capacity and address must be read before the move, since the source vector no longer owns
    // the storage afterwards.
    const size_t capacity = elements.capacity();
    const TypeParam* storage = elements.data();

    const VectorData<TypeParam> record(std::move(elements));

    EXPECT_EQ(record.mData->data(), storage) << "the elements must be taken over, not copied";
    EXPECT_EQ(record.mData->size(), 10u);
    EXPECT_EQ(record.GetMemoryBytes(), sizeof(VectorData<TypeParam>) + capacity * sizeof(TypeParam));
    // A default record has no element storage to count, which leaves the size of the record
    // object.
    EXPECT_EQ(VectorData<TypeParam>().GetMemoryBytes(), sizeof(VectorData<TypeParam>));
}

TEST(DataRecordsTest, SixteenBitSamplesWithCapacityForAThousandCountTwoThousandBytes) {
    std::vector<int16_t> samples;
    samples.reserve(1000);
    samples.resize(10);
    // reserve promises at least 1000, not exactly 1000. The literal 2000 below holds only for an
    // exact capacity: 1000 elements of 2 bytes, although just 10 are in use.
    ASSERT_EQ(samples.capacity(), 1000u);
    const VectorData<int16_t> record(std::move(samples));
    EXPECT_EQ(record.GetMemoryBytes(), sizeof(VectorData<int16_t>) + 2000);
}

// Filling in the rate, zero time and auxiliary value must not change the count, and the last two
// checks show that the values did reach the record.
TEST(DataRecordsTest, ASamplingConfigurationCountsOnlyItself) {
    const SamplingConfigurationData empty(Tervan::SamplingConfiguration{}, 0.0);
    Tervan::SamplingConfiguration configuration;
    configuration.mSampleRate = 125e6;
    configuration.mSampleZeroTime = Tervan::GraphTime(1.7e9);
    const SamplingConfigurationData filled(configuration, 2.5);

    EXPECT_EQ(empty.GetMemoryBytes(), sizeof(SamplingConfigurationData));
    EXPECT_EQ(filled.GetMemoryBytes(), sizeof(SamplingConfigurationData));
    EXPECT_EQ(filled.mSamplingConfiguration, configuration);
    EXPECT_EQ(filled.mAuxiliaryValue, 2.5);
}

// The count stays 0 however large the document grows; unlike the other records, not even the size
// of the object itself is included.
TEST(DataRecordsTest, AJsonRecordBuiltInMemoryCountsNoBytes) {
    JsonData built;
    // Members are allocated from the document's own allocator, so they live as long as the
    // document that holds them.
    auto& allocator = built.mDocument.GetAllocator();
    built.mDocument.SetArray();
    for (int row = 0; row < 100; ++row) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("row", row, allocator);
        // PushBack moves the entry into the array and leaves it null, hence a new object on each
        // pass.
        built.mDocument.PushBack(entry, allocator);
    }
    EXPECT_EQ(built.GetMemoryBytes(), 0u);
    EXPECT_EQ(JsonData().GetMemoryBytes(), 0u);
}

// ---- JSON form of the byte vector

class ByteDataJsonTest : public ::testing::Test {
protected:
    // The converters are held by unique_ptr, which an initializer list cannot hand over, so the
    // vector is filled by push_back and then moved.
    ByteDataJsonTest() {
        std::vector<std::unique_ptr<Tervan::Converter>> converters;
        converters.push_back(std::make_unique<ToFromJsonConverter<ByteData>>());
        mRegistry.AddConverters(std::move(converters));
    }

    ConverterRegistry mRegistry;
};

// The record holds 4096 bytes, yet neither they nor their number may appear in the output, whether
// written by the registry or by the record itself.
TEST_F(ByteDataJsonTest, WritesOnlyTheTypeAndAZeroId) {
    const ByteData record(std::vector<uint8_t>(4096, 0xA5));
    const rapidjson::Document document = mRegistry.ToJson(record);
    EXPECT_EQ(Tervan::JsonToString(document, false), R"({"type":"Tervan::Graph::VectorData<uint8_t>","id":0})");

    // Declared before the value so that it is destroyed after it; the value may refer to memory
    // from this allocator.
    rapidjson::Document scratch;
    const rapidjson::Value value = record.ToValue(scratch.GetAllocator());
    EXPECT_EQ(Tervan::JsonToString(value, false), R"({"type":"Tervan::Graph::VectorData<uint8_t>","id":0})");
}

// The three inputs have a zero id, no id, and an id of 7 with an extra "bytes" member. All must
// give the same empty record, so writing and reading back loses the elements.
TEST_F(ByteDataJsonTest, ReadingGivesAnEmptyVectorWhateverElseTheObjectHolds) {
    for (const std::string text :
         {R"({"type":"Tervan::Graph::VectorData<uint8_t>","id":0})", R"({"type":"Tervan::Graph::VectorData<uint8_t>"})",
          R"({"id":7,"type":"Tervan::Graph::VectorData<uint8_t>","bytes":"AAEC"})"}) {
        SCOPED_TRACE(text);
        const auto object = mRegistry.FromJson(Parse(text));
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetTypeId(), ByteData::GetTypeName());
        const auto& record = dynamic_cast<const ByteData&>(*object);
        // An empty record still has a vector behind mData, so readers can dereference it without a
        // null check.
        ASSERT_NE(record.mData, nullptr);
        EXPECT_TRUE(record.mData->empty());
    }
}

TEST_F(ByteDataJsonTest, ReadingRefusesAMissingOrForeignType) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The first three rows differ from the expected name by element type, a trailing blank and
    // letter case, so the match must be exact. In the rest "type" is absent or no string; the
    // array gives the same message as a missing member.
    const std::vector<Case> cases = {
        {R"({"type":"Tervan::Graph::VectorData<int16_t>"})", "unexpected type id"},
        {R"({"type":"Tervan::Graph::VectorData<uint8_t> "})", "unexpected type id"},
        {R"({"type":"tervan::graph::vectordata<uint8_t>"})", "unexpected type id"},
        {R"({"id":0})", "json value is not a string"},
        {R"({"type":5,"id":0})", "json value is not a string"},
        {R"({"type":null})", "json value is not a string"},
        {R"(["Tervan::Graph::VectorData<uint8_t>"])", "json value is not a string"},
    };
    ToFromJsonConverter<ByteData> converter;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(RuntimeErrorMessage([&] { converter.FromJson(Parse(entry.text), mRegistry); }), entry.message);
        // Starts with three elements in every case, so that a read which cleared them before
        // failing would show.
        ByteData record(std::vector<uint8_t>{1, 2, 3});
        EXPECT_EQ(RuntimeErrorMessage([&] { record.FromValue(Parse(entry.text)); }), entry.message);
        EXPECT_EQ(record.mData->size(), 3u) << "a failed read must leave the record as it was";
    }
}

// VectorData<int8_t> differs from the byte vector only in signedness but is a separate class, so
// it must be refused just as the unrelated JsonData is.
TEST_F(ByteDataJsonTest, WritingAnotherClassThrowsBadCast) {
    ToFromJsonConverter<ByteData> converter;
    EXPECT_THROW(converter.ToJson(VectorData<int8_t>(), mRegistry), std::bad_cast);
    EXPECT_THROW(converter.ToJson(JsonData(), mRegistry), std::bad_cast);
}

} // namespace
