#include "StoreTestSupport.h"

#include "graph/actions/signal/SetDataInterval.h"
#include "graph/actions/signal/SetSamplingConfigurationPrivate.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/actions/signal/SetValueConfigurationPrivate.h"
#include "graph/engine/execution/KernelFactory.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationMode.h"
#include "graph/state/NodeCategory.h"
#include "graph/state/NodeExecutionState.h"
#include "stores/AnalogStoreStateJsonConverter.h"
#include "stores/DigitalStoreStateJsonConverter.h"
#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "support/RecordTestSupport.h"
#include "support/TempDirectory.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/json/ConverterRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <type_traits>
#include <typeinfo>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace StoreTest;
using Tervan::ConverterRegistry;
using Tervan::SampleInterval;
using Tervan::TimeRange;
using Tervan::Graph::AnalogStoreState;
using Tervan::Graph::AnalogStoreStateJsonConverter;
using Tervan::Graph::Data;
using Tervan::Graph::DigitalStoreState;
using Tervan::Graph::DigitalStoreStateJsonConverter;
using Tervan::Graph::NodeCategory;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::NodeState;
using Tervan::Graph::RestoreOutcome;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::SerializationMode;
using Tervan::Graph::StoreState;
using Tervan::Graph::SynchronousState;
using Tervan::Graph::NodeActions::WriteMode;
using TestSupport::Compact;
using TestSupport::NodeHarness;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;
using TestSupport::StdoutCapture;
using TestSupport::TempDirectory;

constexpr const char* kReadError = "DeserializationFile::OnFileError: ";
constexpr const char* kWriteError = "SerializationFile::OnFileError: ";
constexpr const char* kHoldsData = "Cannot restore into a store that already holds data";
constexpr const char* kBadRate = "Cannot restore a sample rate that is not a positive finite number";
constexpr const char* kBadInterval = "Invalid deserialization interval";
constexpr const char* kBadTime = "Cannot restore a time that is not a finite number";
constexpr const char* kConfigurationsDiffer = "Cannot restore a file whose two sampling configurations differ";

const std::string kTime0 = R"({"unixTimeMilliseconds":0.0,"fractionalMilliseconds":0.0})";
const std::string kNodeMembersAfterName =
    R"("category":"Node","memoryBytes":0,"executionState":"Invalid","executionPriority":0,)";

std::string DefaultStoreJson(bool analog) {
    const std::string chunk = analog ? "Tervan::Graph::AnalogData" : "Tervan::Graph::DigitalData";
    const std::string types = R"([")" + chunk + R"(","Tervan::Graph::SamplingConfigurationData"])";
    const std::string api = analog ? "Tervan::Graph::AnalogStoreApi" : "Tervan::Graph::DigitalStoreApi";
    const std::string state = analog ? "Tervan::Graph::AnalogStoreState" : "Tervan::Graph::DigitalStoreState";
    return std::string("{") + (analog ? R"("valueConfiguration":{"multiplier":0.0,"offset":0.0},)" : "") +
           R"("samplingConfiguration":{"sampleRate":0.0,"sampleZeroTime":)" + kTime0 + "}," +
           R"("dataInterval":{"begin":)" + kTime0 + R"(,"end":)" + kTime0 + "}," + R"("discardOlderThan":)" + kTime0 +
           R"(,"name":"unnamed",)" + kNodeMembersAfterName + R"("apiProvided":")" + api +
           R"(","apisAccepted":null,"inputPorts":{"in":{"length":1,"supportedDataTypes":)" + types +
           R"(,"attachedIndexes":[]}},"outputPorts":{"out":{"length":1000,"supportedDataTypes":)" + types +
           R"(,"attachedIndexes":[]}},"serializationStatus":null,"type":")" + state + R"("})";
}

// ---- State records ----

TEST(StoreStateTest, InitialStatesPublishTheirMembersInOrderWithTypeLast) {
    NodeHarness analog(std::make_unique<Tervan::Graph::AnalogStore>());
    EXPECT_EQ(analog.GetStateJson(), DefaultStoreJson(true));
    NodeHarness digital(std::make_unique<Tervan::Graph::DigitalStore>());
    EXPECT_EQ(digital.GetStateJson(), DefaultStoreJson(false));
}

TEST(StoreStateTest, ConvertersReadBackWhatTheyWrite) {
    AnalogStoreState analog;
    analog.mValueConfiguration = {0.5, -1.0};
    analog.mSamplingConfiguration = SamplingConfiguration{48000.0, TimeAt(1700000000123, 0.25)};
    analog.mDataInterval = TimeRange{TimeAt(10), TimeAt(20, -0.5)};
    analog.mDiscardOlderThan = TimeAt(5);
    analog.mName = "channel";
    analog.mMemoryBytes = 4096;
    analog.mSerializationStatus = Tervan::Graph::SerializationStatus{SerializationMode::DeserializationComplete, 100.0};

    const ConverterRegistry registry;
    AnalogStoreStateJsonConverter converter;
    const auto document = converter.ToJson(analog, registry);
    const auto read = Tervan::UniquePtrCast<AnalogStoreState>(converter.FromJson(document, registry));
    EXPECT_EQ(read->GetTypeId(), AnalogStoreState::TypeId());
    EXPECT_EQ(read->mValueConfiguration.mMultiplier, 0.5);
    EXPECT_EQ(read->mValueConfiguration.mOffset, -1.0);
    EXPECT_EQ(read->mSamplingConfiguration, analog.mSamplingConfiguration);
    EXPECT_EQ(read->mDataInterval, analog.mDataInterval);
    EXPECT_EQ(read->mDiscardOlderThan, analog.mDiscardOlderThan);
    EXPECT_EQ(read->mName, "channel");
    EXPECT_EQ(read->mMemoryBytes, 4096u);
    ASSERT_TRUE(read->mSerializationStatus);
    EXPECT_EQ(read->mSerializationStatus->mMode, SerializationMode::DeserializationComplete);
    EXPECT_EQ(Compact(converter.ToJson(*read, registry)), Compact(document));

    // The digital record has no value configuration; one given to its reader is ignored.
    DigitalStoreState digital;
    digital.mSamplingConfiguration = analog.mSamplingConfiguration;
    DigitalStoreStateJsonConverter digitalConverter;
    auto digitalDocument = digitalConverter.ToJson(digital, registry);
    EXPECT_FALSE(digitalDocument.HasMember("valueConfiguration"));
    const std::string text = Compact(digitalDocument);
    auto withValue = Parse(R"({"valueConfiguration":{"multiplier":2.0,"offset":3.0},)" + text.substr(1));
    const auto readDigital = Tervan::UniquePtrCast<DigitalStoreState>(digitalConverter.FromJson(withValue, registry));
    EXPECT_EQ(readDigital->mSamplingConfiguration, digital.mSamplingConfiguration);
    EXPECT_EQ(Compact(digitalConverter.ToJson(*readDigital, registry)), text);
}

TEST(StoreStateTest, ReadersCheckTheTypeFirst) {
    const ConverterRegistry registry;
    AnalogStoreStateJsonConverter analog;
    DigitalStoreStateJsonConverter digital;
    const std::string analogText = Compact(analog.ToJson(AnalogStoreState(), registry));
    const std::string digitalText = Compact(digital.ToJson(DigitalStoreState(), registry));
    struct Case {
        Tervan::JsonConverter& converter;
        std::string text;
        const char* pointer;
        const char* replacement;
        const char* message;
    };
    const Case cases[] = {
        {analog, analogText, "/type", nullptr, "json value is not a string"},
        {analog, analogText, "/type", "7", "json value is not a string"},
        {analog, analogText, "/type", R"("Tervan::Graph::DigitalStoreState")", "unexpected type id"},
        {digital, digitalText, "/type", R"("Tervan::Graph::AnalogStoreState")", "unexpected type id"},
        {digital, digitalText, "/type", nullptr, "json value is not a string"},
        // A broken member after a good type fails in its base reader.
        {analog, analogText, "/valueConfiguration/offset", R"("x")", "json value is not a double"},
        {digital, digitalText, "/name", "1", "json value is not a string"},
    };
    for (const auto& c : cases) {
        const auto document = TestSupport::Mutated(c.text, c.pointer, c.replacement);
        EXPECT_EQ(RuntimeErrorMessage([&] { c.converter.FromJson(document, registry); }), c.message)
            << TestSupport::Context(c.pointer, c.replacement);
    }
    EXPECT_THROW(analog.ToJson(DigitalStoreState(), registry), std::bad_cast);
    EXPECT_THROW(digital.ToJson(AnalogStoreState(), registry), std::bad_cast);
}

TEST(StoreStateTest, CloneThroughAnyBaseCopiesTheWholeRecord) {
    AnalogStoreState original;
    original.mValueConfiguration = {3.0, 4.0};
    original.mSamplingConfiguration.mSampleRate = 100.0;
    original.mName = "original";
    const Tervan::Redux::State* throughState = &original;
    const StoreState* throughStore = &original;
    const SynchronousState* throughSynchronous = &original;
    for (const auto& clone : {throughState->Clone(), throughStore->Clone(), throughSynchronous->Clone()}) {
        auto* copy = dynamic_cast<AnalogStoreState*>(clone.get());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetTypeId(), AnalogStoreState::TypeId());
        EXPECT_EQ(copy->mValueConfiguration.mMultiplier, 3.0);
        EXPECT_EQ(copy->mSamplingConfiguration.mSampleRate, 100.0);
        EXPECT_EQ(copy->mName, "original");
        copy->mName = "copy";
        copy->mSamplingConfiguration.mSampleRate = 1.0;
    }
    EXPECT_EQ(original.mName, "original");
    EXPECT_EQ(original.mSamplingConfiguration.mSampleRate, 100.0);

    DigitalStoreState digital;
    digital.mDataInterval.mEnd = TimeAt(9);
    const NodeState* throughNode = &digital;
    const auto clone = throughNode->Clone();
    ASSERT_NE(dynamic_cast<DigitalStoreState*>(clone.get()), nullptr);
    EXPECT_EQ(dynamic_cast<DigitalStoreState&>(*clone).mDataInterval.mEnd, TimeAt(9));
}

// ---- Restoring a collection's byte form ----

// Reads what `collection` writes back as a stored form.
template <typename Kind>
Tervan::Graph::StoredCollection<typename Kind::Chunk> StoredFormOf(const typename Kind::Collection& collection) {
    std::vector<std::vector<int8_t>> blocks;
    {
        Tervan::Graph::SerializationStream stream(
            [&](const Tervan::Graph::SerializationStream&, std::vector<int8_t> block) {
                blocks.push_back(std::move(block));
            },
            [](const Tervan::Graph::SerializationStream&) {});
        collection.Serialize(stream);
    }
    size_t next = 0;
    Tervan::Graph::DeserializationStream stream(
        [&](const Tervan::Graph::DeserializationStream&) {
            if (next == blocks.size()) {
                throw std::runtime_error(kReadError);
            }
            return blocks[next++];
        },
        [](const Tervan::Graph::DeserializationStream&) {},
        [&](const Tervan::Graph::DeserializationStream&) {
            uint64_t left = 0;
            for (size_t i = next; i < blocks.size(); ++i) {
                left += blocks[i].size();
            }
            return left;
        });
    return Kind::Collection::ReadStored(stream);
}

TEST(StoredCollectionTest, RestoresOnlyIntoACollectionWithoutSamples) {
    using Collection = AnalogKind::Collection;
    Collection source({});
    source.SetSamplingConfiguration(SamplingConfiguration{100.0, TimeAt(3)});
    source.AddData(AnalogKind::MakeChunk(10));
    source.AddData(AnalogKind::MakeChunk(6));
    source.DiscardDataOlderThan(9);
    auto stored = StoredFormOf<AnalogKind>(source);
    ASSERT_EQ(stored.mChunks.size(), 1u);
    EXPECT_EQ(stored.mChunks[0].mFirstSample, 10);
    EXPECT_EQ(stored.mRunningCount, 16u);
    EXPECT_TRUE(stored.mHasSamplingConfiguration);

    std::vector<int64_t> added;
    Collection holding({[&](const auto& entry) { added.push_back(entry.mFirstSample); }, nullptr});
    holding.AddData(AnalogKind::MakeChunk(4));
    EXPECT_EQ(holding.RestoreIfEmpty(std::move(stored)), RestoreOutcome::HoldsSamples);
    EXPECT_FALSE(holding.HasSamplingConfiguration());
    EXPECT_EQ(holding.GetRunningCount(), 4u);
    EXPECT_EQ(added, (std::vector<int64_t>{0}));

    // A chunk without samples does not count as data.
    Collection empty({[&](const auto& entry) { added.push_back(entry.mFirstSample); }, nullptr});
    empty.AddData(AnalogKind::MakeChunk(0));
    EXPECT_EQ(empty.RestoreIfEmpty(StoredFormOf<AnalogKind>(source)), RestoreOutcome::Restored);
    EXPECT_EQ(added, (std::vector<int64_t>{0, 0, 10}));
    EXPECT_EQ(empty.GetRunningCount(), 16u);
    EXPECT_EQ(empty.GetSamplingConfiguration(), (SamplingConfiguration{100.0, TimeAt(3)}));
    const auto reader = empty.GetReader();
    EXPECT_EQ(reader.GetSampleInterval().mBegin, 10);
    EXPECT_EQ(reader.GetSampleInterval().mEnd, 16);

    // A collection whose owner's input delivered a configuration, even without samples, keeps it.
    Collection capturing({});
    EXPECT_FALSE(capturing.TakeInputConfiguration(SamplingConfiguration{20000.0, TimeAt(0)}));
    EXPECT_EQ(capturing.RestoreIfEmpty(StoredFormOf<AnalogKind>(source)), RestoreOutcome::InputConfigurationTaken);
    EXPECT_EQ(capturing.GetSamplingConfiguration(), (SamplingConfiguration{20000.0, TimeAt(0)}));
    EXPECT_EQ(capturing.GetRunningCount(), 0u);

    // A form that does not hold together changes nothing.
    auto broken = StoredFormOf<AnalogKind>(source);
    broken.mChunks[0].mFirstSample = 11;
    Collection target({});
    EXPECT_EQ(RuntimeErrorMessage([&] { target.RestoreIfEmpty(std::move(broken)); }), kReadError);
    EXPECT_EQ(target.GetRunningCount(), 0u);
    EXPECT_FALSE(target.HasSamplingConfiguration());
}

// The header written before a collection's byte form gets the configuration of the same snapshot.
TEST(StoredCollectionTest, SerializeHandsTheHeaderTheWrittenConfiguration) {
    DigitalKind::Collection collection({});
    collection.SetSamplingConfiguration(SamplingConfiguration{8000.0, TimeAt(77, 0.5)});
    collection.AddData(DigitalKind::MakeChunk(16));
    std::vector<int8_t> bytes;
    Tervan::Graph::SerializationStream stream(
        [&](const Tervan::Graph::SerializationStream&, std::vector<int8_t> block) {
            bytes.insert(bytes.end(), block.begin(), block.end());
        },
        [](const Tervan::Graph::SerializationStream&) {});
    std::optional<SamplingConfiguration> header;
    collection.Serialize(stream, [&](const SamplingConfiguration& configuration) {
        EXPECT_TRUE(bytes.empty());
        header = configuration;
        stream.Write<uint16_t>(0xBEEF);
    });
    stream.Close();
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (SamplingConfiguration{8000.0, TimeAt(77, 0.5)}));
    ASSERT_GT(bytes.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xEF);
    EXPECT_EQ(bytes[2], 1); // the collection's flag follows the header
}

// ---- The store nodes, both kinds ----

template <typename Kind>
class StoreNodeTest : public ::testing::Test {
protected:
    static std::shared_ptr<const typename Kind::State> StateOf(NodeHarness& harness) {
        harness.WaitForQueuedActions();
        return harness.GetStateAs<typename Kind::State>();
    }
};

using Kinds = ::testing::Types<AnalogKind, DigitalKind>;
TYPED_TEST_SUITE(StoreNodeTest, Kinds);

TYPED_TEST(StoreNodeTest, KernelFactoryMakesTheRealStore) {
    const std::string type = TypeParam::Store::TypeId().GetName();
    NodeHarness harness(type);
    EXPECT_NE(dynamic_cast<typename TypeParam::Store*>(&harness.GetKernel()), nullptr);
    EXPECT_NE(GetApi<TypeParam>(harness), nullptr);
    const auto converters = harness.GetKernel().GetConverters();
    std::vector<std::string> names;
    for (const auto& converter : converters) {
        names.push_back(converter->GetTypeName());
    }
    std::vector<std::string> expected{
        std::string(TypeParam::State::TypeId().GetName()), "Tervan::Graph::StoreActions::SetDiscardDataOlderThan",
        "Tervan::Graph::NodeActions::StartSerialization", "Tervan::Graph::NodeActions::StartDeserialization",
        "Tervan::Graph::NodeActions::SetSerializationStatus"};
    if constexpr (TypeParam::kAnalog) {
        expected.insert(expected.begin(), "Tervan::Graph::AnalogActions::SetValueConfiguration");
    }
    EXPECT_EQ(names, expected);
}

TYPED_TEST(StoreNodeTest, ValidWithOneInputPipeWhateverTheOutput) {
    NodeHarness harness(std::make_unique<typename TypeParam::Store>());
    EXPECT_FALSE(harness.Start());
    EXPECT_EQ(harness.GetState()->mExecutionState, NodeExecutionState::Invalid);
    harness.AttachInput("in");
    EXPECT_TRUE(harness.IsValid());
    EXPECT_TRUE(harness.Start());
    EXPECT_EQ(harness.GetState()->mExecutionState, NodeExecutionState::Executing);
}

// The pipeline of a store: a configuration, then chunks; each is stored, published and forwarded as it came.
TYPED_TEST(StoreNodeTest, StoresPublishesAndForwardsInArrivalOrder) {
    auto harness = MakeStarted<TypeParam>();
    harness->AttachOutput("out", 0);
    harness->AttachOutput("out", 3);
    const GraphTime zero = TimeAt(1700000000000, 0.25);
    const auto configuration = MakeConfiguration(8000.0, zero);
    const auto first = TypeParam::MakeChunk(800);
    const auto second = TypeParam::MakeChunk(400, 7);

    harness->Push(configuration);
    harness->RunUntilIdle();
    auto state = TestFixture::StateOf(*harness);
    EXPECT_EQ(state->mSamplingConfiguration, configuration->mSamplingConfiguration);
    EXPECT_EQ(state->mDataInterval, (TimeRange{zero, zero}));

    harness->Push(first);
    harness->RunUntilIdle();
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, (TimeRange{zero, zero + 0.1}));
    harness->Push(second);
    harness->RunUntilIdle();
    state = TestFixture::StateOf(*harness);
    EXPECT_EQ(state->mDataInterval, (TimeRange{zero, zero + 0.15}));
    // The chunks' own memory figures, as the node reports them.
    EXPECT_EQ(harness->GetMemoryTotal(), static_cast<int64_t>(first->GetMemoryBytes() + second->GetMemoryBytes()));
    EXPECT_EQ(state->mMemoryBytes, first->GetMemoryBytes() + second->GetMemoryBytes());

    const std::vector<std::shared_ptr<const Data>> expected{configuration, first, second};
    EXPECT_EQ(harness->TakeOutput("out", 0), expected);
    EXPECT_EQ(harness->TakeOutput("out", 3), expected);

    const auto api = GetApi<TypeParam>(*harness);
    const auto reader = api->GetReader();
    EXPECT_EQ(reader.GetSampleInterval().mBegin, 0);
    EXPECT_EQ(reader.GetSampleInterval().mEnd, 1200);
    EXPECT_EQ(reader.GetChunk(0).mData, first);
    EXPECT_EQ(reader.GetChunk(1).mData, second);
    EXPECT_EQ(reader.GetChunk(1).mFirstSample, 800);
}

TYPED_TEST(StoreNodeTest, OtherRecordsAreRefusedAndNotForwarded) {
    auto harness = MakeStarted<TypeParam>();
    harness->AttachOutput("out");
    harness->Push(std::make_shared<const Tervan::Graph::VectorData<int16_t>>(std::vector<int16_t>(4, 1)));
    EXPECT_EQ(RuntimeErrorMessage([&] { harness->Execute(); }), "unknown Data");
    EXPECT_TRUE(harness->TakeOutput("out").empty());
    // The record is consumed; the next one goes through.
    const auto chunk = TypeParam::MakeChunk(8);
    harness->Push(chunk);
    harness->RunUntilIdle();
    EXPECT_EQ(harness->TakeOutput("out"), (std::vector<std::shared_ptr<const Data>>{chunk}));
    // A pass without input sends nothing.
    harness->Execute();
    EXPECT_TRUE(harness->TakeOutput("out").empty());
}

TYPED_TEST(StoreNodeTest, ChunkBeforeAnyConfigurationIsStoredWithoutAnInterval) {
    auto harness = MakeStarted<TypeParam>();
    harness->AttachOutput("out");
    harness->Push(TypeParam::MakeChunk(16));
    harness->RunUntilIdle();
    EXPECT_EQ(harness->TakeOutput("out").size(), 1u);
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, TimeRange{});
    EXPECT_EQ(GetApi<TypeParam>(*harness)->GetReader().GetSampleInterval().mEnd, 16);
}

// What a store passes on in place of a record it took: a sampling configuration record at the store's rate whose
// sample zero is the time the store gives its next sample.
void ExpectTimeLine(const std::shared_ptr<const Data>& record, const SamplingConfiguration& expected) {
    const auto line = std::dynamic_pointer_cast<const SamplingConfigurationData>(record);
    ASSERT_NE(line, nullptr) << record->GetTypeId().GetName();
    EXPECT_EQ(line->mSamplingConfiguration.mSampleRate, expected.mSampleRate);
    EXPECT_NEAR(line->mSamplingConfiguration.mSampleZeroTime - expected.mSampleZeroTime, 0.0, 1e-12);
}

// A store has one configuration for all it holds. While it holds samples, a record of another rate or sample-zero time
// (a second capture at another rate) is refused with one line and changes nothing; neither it nor the chunks after it
// are stored or forwarded. A record of the store's own configuration (a second capture at its rate) leaves the data
// interval showing what the store holds, and the chunks after it are appended after the held ones; what the store
// passes on for it says that its samples go on where the held ones end.
TYPED_TEST(StoreNodeTest, AnotherConfigurationIsRefusedWhileSamplesAreHeld) {
    const GraphTime zero = TimeAt(1000);
    const std::string kind = TypeParam::kAnalog ? "Analog" : "Digital";
    struct Case {
        const char* what;
        SamplingConfiguration other;
        const char* text;
    };
    const Case cases[] = {
        {"another rate", {50000000.0, zero}, "50000000 samples/s with sample zero at 1000 ms"},
        {"another sample zero", {8000.0, TimeAt(5000)}, "8000 samples/s with sample zero at 5000 ms"},
        {"a fraction of a millisecond apart",
         {8000.0, TimeAt(1000, 0.25)},
         "8000 samples/s with sample zero at 1000 + 0.25 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto harness = MakeStarted<TypeParam>(1, 21);
        harness->AttachOutput("out");
        const auto own = MakeConfiguration(8000.0, zero);
        const auto first = TypeParam::MakeChunk(800, 1);
        harness->Push(own);
        harness->Push(first);
        harness->RunUntilIdle();
        harness->TakeOutput("out");
        const TimeRange held{zero, zero + 0.1};

        std::string text;
        {
            StdoutCapture capture;
            harness->Push(MakeConfiguration(c.other.mSampleRate, c.other.mSampleZeroTime));
            harness->Push(TypeParam::MakeChunk(80, 2));
            harness->RunUntilIdle();
            text = capture.Text();
        }
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(kind + " store node 21 refuses a sampling configuration of " + c.text +
                            ": it would re-time the samples it holds, at 8000 samples/s with sample zero at 1000 ms"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("clear the store"), std::string::npos) << text;
        EXPECT_NE(text.find("or capture into another store"), std::string::npos) << text;
        EXPECT_TRUE(harness->TakeOutput("out").empty());
        auto state = TestFixture::StateOf(*harness);
        EXPECT_EQ(state->mSamplingConfiguration, own->mSamplingConfiguration);
        EXPECT_EQ(state->mDataInterval, held);
        const auto api = GetApi<TypeParam>(*harness);
        EXPECT_EQ(api->GetSamplingConfiguration(), own->mSamplingConfiguration);
        {
            const auto reader = api->GetReader();
            EXPECT_EQ(reader.GetSampleInterval().mEnd, 800);
            EXPECT_EQ(reader.GetTimeInterval(), held);
            EXPECT_EQ(reader.GetChunk(0).mData, first);
        }

        // The store's own configuration again: taken, and the data interval still shows what is held.
        harness->Push(own);
        harness->RunUntilIdle();
        EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, held);
        const auto later = TypeParam::MakeChunk(80, 3);
        harness->Push(later);
        harness->RunUntilIdle();
        const auto sent = harness->TakeOutput("out");
        ASSERT_EQ(sent.size(), 2u);
        ExpectTimeLine(sent[0], {8000.0, zero + 0.1});
        EXPECT_EQ(sent[1], later);
        EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, (TimeRange{zero, zero + 0.11}));
        const auto reader = api->GetReader();
        EXPECT_EQ(reader.GetChunk(1).mData, later);
        EXPECT_EQ(reader.GetChunk(1).mFirstSample, 800);
    }
}

// After each start the store says its time line ahead of the next chunk it sends: what reads its output may hold
// nothing of it (a reader connected while the store was stopped, or emptied by the restart). It sends a record at its
// rate whose sample zero is the time of that chunk's first sample, once per start; a record it takes says it in its
// place.
TYPED_TEST(StoreNodeTest, AfterAStartTheStoreSaysItsTimeLineAheadOfItsNextChunk) {
    auto harness = MakeStarted<TypeParam>();
    harness->AttachOutput("out");
    const GraphTime zero = TimeAt(1000);
    const auto configuration = MakeConfiguration(8000.0, zero, 1.5);
    const auto first = TypeParam::MakeChunk(800);
    harness->Push(configuration);
    harness->Push(first);
    harness->RunUntilIdle();
    EXPECT_EQ(harness->TakeOutput("out"), (std::vector<std::shared_ptr<const Data>>{configuration, first}));

    const auto restart = [&] {
        harness->Stop();
        ASSERT_TRUE(harness->Start());
    };
    restart();
    restart();
    const auto second = TypeParam::MakeChunk(80);
    const auto third = TypeParam::MakeChunk(80);
    harness->Push(second);
    harness->Push(third);
    harness->RunUntilIdle();
    auto sent = harness->TakeOutput("out");
    ASSERT_EQ(sent.size(), 3u);
    ExpectTimeLine(sent[0], {8000.0, zero + 0.1});
    if constexpr (TypeParam::kAnalog) {
        EXPECT_EQ(static_cast<const SamplingConfigurationData&>(*sent[0]).mAuxiliaryValue, 1.5);
    }
    EXPECT_EQ(sent[1], second);
    EXPECT_EQ(sent[2], third);

    // A record right after a start: what the store sends for it says the time line, once.
    restart();
    harness->Push(configuration);
    harness->Push(TypeParam::MakeChunk(80));
    harness->RunUntilIdle();
    sent = harness->TakeOutput("out");
    ASSERT_EQ(sent.size(), 2u);
    ExpectTimeLine(sent[0], {8000.0, zero + 0.12});
    EXPECT_EQ(sent[1]->GetTypeId(), TypeParam::Chunk::TypeId());
}

// Chunks that came before any configuration have no times: the first configuration is taken as it is, numbered on.
TYPED_TEST(StoreNodeTest, ChunksBeforeAnyConfigurationTakeTheFirstAsItIs) {
    const auto configuration = MakeConfiguration(4000.0, TimeAt(1000));
    auto harness = MakeStarted<TypeParam>();
    harness->Push(TypeParam::MakeChunk(800));
    harness->Push(configuration);
    harness->Push(TypeParam::MakeChunk(80));
    harness->RunUntilIdle();
    EXPECT_EQ(TestFixture::StateOf(*harness)->mSamplingConfiguration, configuration->mSamplingConfiguration);
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, (TimeRange{TimeAt(1000), TimeAt(1000) + 0.22}));
}

// A store emptied by a discard at its last sample takes the next capture's configuration, whatever its rate, and its
// time line goes on where its samples ended: the next sample lies at the end of what it held (moved only by how far
// the record's own sample zero moved), so stores of one capture that ended together start the next one together. The
// state shows the moved sample zero, and what the store passes on puts its next sample there. An equal record later
// changes nothing, and once samples are held at the new rate another rate is refused again.
TYPED_TEST(StoreNodeTest, AStoreEmptiedByADiscardGoesOnWhereItsSamplesEnded) {
    const GraphTime zero = TimeAt(1000);
    const auto first = MakeConfiguration(8000.0, zero);
    struct Case {
        const char* what;
        SamplingConfiguration next;
        // Where the next sample lies: the end of the 800 samples held (0.1 s), moved as the record's zero moved.
        GraphTime nextSampleAt;
    };
    const Case cases[] = {
        {"half the rate", {4000.0, zero}, zero + 0.1},
        {"a higher rate", {20000.0, zero}, zero + 0.1},
        {"the same rate", {8000.0, zero}, zero + 0.1},
        {"another rate and sample zero", {4000.0, zero + 2.0}, zero + 2.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto harness = MakeStarted<TypeParam>();
        harness->AttachOutput("out");
        harness->Push(first);
        harness->Push(TypeParam::MakeChunk(800));
        harness->RunUntilIdle();
        Discard(*harness, zero + 799.0 / 8000.0);
        EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, (TimeRange{zero + 0.1, zero + 0.1}));
        harness->TakeOutput("out");

        const auto next = MakeConfiguration(c.next.mSampleRate, c.next.mSampleZeroTime);
        const auto chunk = TypeParam::MakeChunk(80);
        harness->Push(next);
        harness->RunUntilIdle();
        auto state = TestFixture::StateOf(*harness);
        EXPECT_EQ(state->mSamplingConfiguration.mSampleRate, c.next.mSampleRate);
        EXPECT_EQ(state->mSamplingConfiguration.SampleToTime(800), c.nextSampleAt);
        EXPECT_EQ(state->mDataInterval, (TimeRange{c.nextSampleAt, c.nextSampleAt}));
        harness->Push(chunk);
        harness->RunUntilIdle();
        const auto sent = harness->TakeOutput("out");
        ASSERT_EQ(sent.size(), 2u);
        ExpectTimeLine(sent[0], {c.next.mSampleRate, c.nextSampleAt});
        EXPECT_EQ(sent[1], chunk);
        const auto api = GetApi<TypeParam>(*harness);
        const TimeRange taken{c.nextSampleAt, c.nextSampleAt + 80.0 / c.next.mSampleRate};
        EXPECT_EQ(api->GetSamplingConfiguration(), TestFixture::StateOf(*harness)->mSamplingConfiguration);
        {
            const auto reader = api->GetReader();
            EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{800, 880}));
            EXPECT_EQ(reader.GetTimeInterval(), taken);
        }
        EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, taken);

        // The same record again (a second capture at the new rate): nothing moves, its chunks follow.
        const auto moved = TestFixture::StateOf(*harness)->mSamplingConfiguration;
        harness->Push(next);
        harness->Push(TypeParam::MakeChunk(80));
        harness->RunUntilIdle();
        EXPECT_EQ(TestFixture::StateOf(*harness)->mSamplingConfiguration, moved);
        EXPECT_EQ(api->GetReader().GetSampleInterval(), (SampleInterval{800, 960}));

        // Another rate while samples are held: refused.
        StdoutCapture capture;
        harness->Push(MakeConfiguration(c.next.mSampleRate * 2, zero));
        harness->Push(TypeParam::MakeChunk(80));
        harness->RunUntilIdle();
        EXPECT_EQ(TestFixture::StateOf(*harness)->mSamplingConfiguration, moved);
        EXPECT_EQ(api->GetReader().GetSampleInterval(), (SampleInterval{800, 960}));
        EXPECT_NE(capture.Text().find("refuses a sampling configuration"), std::string::npos);
    }
}

// A discard publishes what the store still holds: the interval from its first kept sample, or, once everything is
// dropped, the empty interval at the end of what it held. A time at or past that end is refused, as in a store that
// holds samples; a store that never held a sample ignores a discard.
TYPED_TEST(StoreNodeTest, DiscardHidesWholeChunksAndPublishesWhatIsLeft) {
    auto harness = MakeStarted<TypeParam>();
    const GraphTime zero = TimeAt(1000);
    const auto first = TypeParam::MakeChunk(800);
    const auto second = TypeParam::MakeChunk(400);
    harness->Push(MakeConfiguration(8000.0, zero));
    harness->Push(first);
    harness->Push(second);
    harness->RunUntilIdle();
    const auto interval = TestFixture::StateOf(*harness)->mDataInterval;
    EXPECT_EQ(interval, (TimeRange{zero, zero + 0.15}));
    const auto api = GetApi<TypeParam>(*harness);
    auto held = std::optional(api->GetReader());
    const auto refusal = [&](GraphTime time) {
        try {
            Discard(*harness, time);
        } catch (const std::range_error& error) {
            return std::string(error.what());
        }
        return std::string("nothing thrown");
    };
    const std::string kOutOfRange = "Provided SampleNumber is out of range for this Reader";

    // Before the first sample: nothing.
    Discard(*harness, zero + -1.0);
    EXPECT_EQ(api->GetReader().GetSampleInterval().mBegin, 0);
    // Sample 798 is not the last of the first chunk: nothing.
    Discard(*harness, zero + 798.0 / 8000.0);
    EXPECT_EQ(api->GetReader().GetSampleInterval().mBegin, 0);
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, interval);
    // Sample 799 is: the first chunk goes, but its storage stays while a reader holds it.
    Discard(*harness, zero + 799.0 / 8000.0);
    EXPECT_EQ(api->GetReader().GetSampleInterval().mBegin, 800);
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, (TimeRange{zero + 0.1, zero + 0.15}));
    EXPECT_EQ(held->GetSampleInterval().mBegin, 0);
    EXPECT_EQ(harness->GetMemoryTotal(), static_cast<int64_t>(first->GetMemoryBytes() + second->GetMemoryBytes()));
    held.reset();
    EXPECT_EQ(harness->GetMemoryTotal(), static_cast<int64_t>(second->GetMemoryBytes()));
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDiscardOlderThan, GraphTime());

    // At or past the end of the data: the collection's range error, and nothing changes.
    EXPECT_EQ(refusal(zero + 1.0), kOutOfRange);
    EXPECT_EQ(refusal(zero + 0.15), kOutOfRange);
    EXPECT_EQ(api->GetReader().GetSampleInterval().mBegin, 800);

    // At its last sample the store is cleared: it shows the empty interval where its samples ended, and still refuses
    // a time at or past that end; an earlier time (what it dropped) changes nothing.
    Discard(*harness, zero + 1199.0 / 8000.0);
    EXPECT_EQ(harness->GetMemoryTotal(), 0);
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, (TimeRange{zero + 0.15, zero + 0.15}));
    EXPECT_EQ(refusal(zero + 0.15), kOutOfRange);
    EXPECT_EQ(refusal(zero + 1.0), kOutOfRange);
    EXPECT_EQ(refusal(zero + 1199.0 / 8000.0), "nothing thrown");
    EXPECT_EQ(refusal(zero), "nothing thrown");
    EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval, (TimeRange{zero + 0.15, zero + 0.15}));

    // A store that never held a sample: nothing, whatever the time.
    auto fresh = MakeStarted<TypeParam>();
    fresh->Push(MakeConfiguration(8000.0, zero));
    fresh->RunUntilIdle();
    Discard(*fresh, zero + 1.0);
    EXPECT_EQ(TestFixture::StateOf(*fresh)->mDataInterval, (TimeRange{zero, zero}));
}

// A discard's time stands for the last sample taken at or before it, never a later one: at 10 MHz a time 0.4 sample
// periods before the end of the data lies before that end, so a store that holds samples is cleared by it (it lies
// after the last sample) and a cleared store ignores it, as it ignores any time before where its samples ended. Only a
// time at or past that end is refused.
TYPED_TEST(StoreNodeTest, ADiscardTimeStandsForTheSampleAtOrBeforeIt) {
    constexpr double kRate = 10e6;
    const GraphTime zero = TimeAt(1000);
    const GraphTime end = zero + 800.0 / kRate;
    const std::string kOutOfRange = "Provided SampleNumber is out of range for this Reader";
    struct Case {
        const char* what;
        bool cleared;
        // Before the end of the data, in sample periods.
        double before;
        // What is refused, and whether the store holds no sample afterwards.
        std::string refusal;
        bool empty;
    };
    const Case cases[] = {
        {"0.4 periods before the end", false, 0.4, "", true},
        {"0.6 periods before the end", false, 0.6, "", true},
        {"1.4 periods before the end: sample 798, not the last of its chunk", false, 1.4, "", false},
        {"at the end", false, 0.0, kOutOfRange, false},
        {"a cleared store, 0.4 periods before its end", true, 0.4, "", true},
        {"a cleared store, 0.6 periods before its end", true, 0.6, "", true},
        {"a cleared store, at its end", true, 0.0, kOutOfRange, true},
        {"a cleared store, a hundredth of a period past its end", true, -0.01, kOutOfRange, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto harness = MakeStarted<TypeParam>();
        harness->Push(MakeConfiguration(kRate, zero));
        harness->Push(TypeParam::MakeChunk(800));
        harness->RunUntilIdle();
        if (c.cleared) {
            Discard(*harness, zero + 799.0 / kRate);
        }
        std::string refusal;
        try {
            Discard(*harness, end + -c.before / kRate);
        } catch (const std::range_error& error) {
            refusal = error.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(GetApi<TypeParam>(*harness)->GetReader().GetSampleInterval(),
                  (c.empty ? SampleInterval{0, 0} : SampleInterval{0, 800}));
        EXPECT_EQ(TestFixture::StateOf(*harness)->mDataInterval.mEnd, end);
    }
}

// The end of a capture comes behind its last chunk: the store publishes its number behind the interval that holds the
// capture, and does not forward it.
TYPED_TEST(StoreNodeTest, TheEndOfACaptureIsPublishedBehindItsSamples) {
    auto harness = MakeStarted<TypeParam>();
    harness->AttachOutput("out");
    const GraphTime zero = TimeAt(1000);
    const auto configuration = MakeConfiguration(8000.0, zero);
    const auto chunk = TypeParam::MakeChunk(800);
    harness->Push(configuration);
    harness->Push(chunk);
    harness->Push(std::make_shared<const Tervan::Graph::CaptureEndData>(7));
    harness->RunUntilIdle();
    auto state = TestFixture::StateOf(*harness);
    EXPECT_EQ(state->mStoredCaptureNumber, std::optional<uint64_t>(7));
    EXPECT_EQ(state->mDataInterval, (TimeRange{zero, zero + 0.1}));
    EXPECT_EQ(harness->TakeOutput("out"), (std::vector<std::shared_ptr<const Data>>{configuration, chunk}));
    const std::string json = harness->GetStateJson();
    EXPECT_NE(json.find(R"("discardOlderThan":)" + kTime0 + R"(,"storedCaptureNumber":7,"name")"), std::string::npos)
        << json;

    // A later capture's end replaces it; a store that took nothing of it (a refused rate) publishes it all the same.
    StdoutCapture capture;
    harness->Push(MakeConfiguration(4000.0, zero));
    harness->Push(TypeParam::MakeChunk(80));
    harness->Push(std::make_shared<const Tervan::Graph::CaptureEndData>(8));
    harness->RunUntilIdle();
    state = TestFixture::StateOf(*harness);
    EXPECT_EQ(state->mStoredCaptureNumber, std::optional<uint64_t>(8));
    EXPECT_EQ(state->mDataInterval, (TimeRange{zero, zero + 0.1}));
}

// The interfaces stay safe to use once the store is gone, but what they read fails then, as reading a destroyed
// collection does: the readers taken before and after alike.
TYPED_TEST(StoreNodeTest, InterfacesShareTheCollectionAndOutliveTheStore) {
    auto harness = MakeStarted<TypeParam>();
    auto first = GetApi<TypeParam>(*harness);
    auto second = GetApi<TypeParam>(*harness);
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE(first->HasSamplingConfiguration());
    EXPECT_EQ(first->GetSamplingConfiguration().mSampleRate, 0.0);
    EXPECT_EQ(first->GetSamplingConfiguration().mSampleZeroTime, GraphTime());

    const auto before = first->GetReader();
    harness->Push(MakeConfiguration(8000.0, TimeAt(42)));
    harness->Push(TypeParam::MakeChunk(64));
    harness->RunUntilIdle();
    EXPECT_EQ(before.GetSampleInterval().mEnd, 0);
    EXPECT_TRUE(second->HasSamplingConfiguration());
    EXPECT_EQ(second->GetSamplingConfiguration().mSampleRate, 8000.0);
    EXPECT_EQ(second->GetReader().GetSampleInterval().mEnd, 64);

    // A reader taken now is released only after the store is gone: the store's memory callback is not reached then.
    auto reader = std::optional(first->GetReader());
    EXPECT_EQ(reader->GetChunk(0).mEndSample, 64);
    harness->Push(TypeParam::MakeChunk(16));
    harness->RunUntilIdle();
    Discard(*harness, TimeAt(42) + 63.0 / 8000.0);
    harness.reset();
    const std::string gone = "Attempted to use Reader when its data collection has been destroyed.";
    EXPECT_EQ(reader->GetSampleInterval().mEnd, 64);
    EXPECT_EQ(RuntimeErrorMessage([&] { reader->GetChunk(0); }), gone);
    const auto later = second->GetReader();
    EXPECT_EQ(later.GetSampleInterval(), (SampleInterval{64, 80}));
    EXPECT_EQ(RuntimeErrorMessage([&] { later.GetChunk(1); }), gone);
    reader.reset();
    EXPECT_EQ(second->GetSamplingConfiguration().mSampleZeroTime, TimeAt(42));
}

TEST(AnalogStoreTest, ValueConfigurationChangesOnlyTheState) {
    auto harness = MakeStarted<AnalogKind>();
    const auto chunk = AnalogKind::MakeChunk(8, 5);
    harness->Push(chunk);
    harness->RunUntilIdle();
    const auto before = harness->GetStateAs<AnalogStoreState>();
    Tervan::Graph::AnalogActions::SetValueConfiguration action;
    action.mValue = {0.5, -1.0};
    harness->GetStore().Dispatch(action);
    const auto after = harness->GetStateAs<AnalogStoreState>();
    EXPECT_EQ(after->mValueConfiguration.mMultiplier, 0.5);
    EXPECT_EQ(after->mValueConfiguration.mOffset, -1.0);
    EXPECT_EQ(after->mSamplingConfiguration, before->mSamplingConfiguration);
    EXPECT_EQ(after->mDataInterval, before->mDataInterval);
    EXPECT_EQ(GetApi<AnalogKind>(*harness)->GetReader().GetChunk(0).mData, chunk);
    EXPECT_EQ(chunk->GetSample(0), 5);
}

// ---- Streams a calibration filter delayed ----

// An analog stream that a calibration filter delayed into its capture: the record's sample zero lies `delay` samples
// after the capture's, and says so.
std::shared_ptr<const SamplingConfigurationData> DelayedConfiguration(double rate,
                                                                      GraphTime captureZero,
                                                                      int64_t delay) {
    SamplingConfiguration configuration{rate, captureZero};
    configuration.mSampleZeroTime.AddSamples(delay, rate);
    auto record = std::make_shared<SamplingConfigurationData>(configuration, 0.0);
    record->mDelaySamples = delay;
    return record;
}

// Each capture starts where the time line goes on (where the last capture's samples ended, or where that capture
// started when it brought none), and a stream a filter delayed has its first sample its delay later, in every capture,
// whatever the delay of the last one (a new calibration at the same rate). While samples are held, the samples between
// hold the stream's first value, as a chunk of their own ahead of it, or the stream's first samples are left out where
// they would lie before the end of those held; a cleared store moves its time line instead. Nothing is refused, and
// what the store passes on says where its next sample lies and which number it has.
TEST(AnalogStoreTest, EachCaptureOfADelayedStreamLiesItsDelayAfterWhereTheTimeLineGoesOn) {
    constexpr double kRate = 1e6;
    const GraphTime zero = TimeAt(0);
    struct Capture {
        int64_t delay;
        uint64_t samples;
        bool clearedBefore = false;
    };
    struct Case {
        const char* what;
        std::vector<Capture> captures;
    };
    const Case cases[] = {
        {"the same delay", {{12, 96}, {12, 40}, {12, 64}}},
        {"a new calibration's delay each time", {{12, 96}, {24, 40}, {4, 64}, {0, 16}}},
        {"clears before captures", {{12, 96}, {24, 40, true}, {12, 64, true}, {12, 8}}},
        {"a delay that leads", {{12, 96}, {-4, 40}, {-50, 40}, {6, 8}}},
        {"captures without samples", {{12, 0}, {12, 96}, {12, 0}, {24, 40}, {-4, 0}, {3, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto harness = MakeStarted<AnalogKind>();
        harness->AttachOutput("out");
        const auto api = GetApi<AnalogKind>(*harness);
        // In samples from `zero`: where the time line goes on, and where the samples held end.
        int64_t lineEnd = 0;
        std::optional<int64_t> held;
        uint64_t chunks = 0;
        int seed = 100;
        for (const Capture& capture : c.captures) {
            if (capture.clearedBefore) {
                Discard(*harness, zero + static_cast<double>(*held - 1) / kRate);
            }
            StdoutCapture lines;
            harness->Push(DelayedConfiguration(kRate, zero, capture.delay));
            const auto chunk = AnalogKind::MakeChunk(capture.samples, seed);
            if (capture.samples > 0) {
                harness->Push(chunk);
            }
            harness->RunUntilIdle();
            EXPECT_EQ(lines.Text(), "");
            const auto sent = harness->TakeOutput("out");
            if (capture.samples == 0) {
                continue;
            }

            const int64_t first = lineEnd + capture.delay;
            const int64_t leftOut = held && !capture.clearedBefore ? std::max<int64_t>(*held - first, 0) : 0;
            const int64_t filled = held && !capture.clearedBefore ? std::max<int64_t>(first - *held, 0) : 0;
            const int64_t end = first + static_cast<int64_t>(capture.samples);
            const auto reader = api->GetReader();
            if (leftOut >= static_cast<int64_t>(capture.samples)) {
                // All of it would lie before the samples held: nothing is stored, and the time line stays.
                EXPECT_EQ(reader.GetSampleInterval().mEnd, reader.GetChunk(chunks - 1).mEndSample);
                EXPECT_EQ(sent.size(), 1u);
                continue;
            }
            const auto stored = reader.GetChunk(chunks + (filled > 0 ? 1 : 0));
            EXPECT_EQ(stored.mEndSample - stored.mFirstSample, static_cast<int64_t>(capture.samples) - leftOut);
            EXPECT_EQ(stored.mData->GetSample(0), seed + leftOut);
            harness->WaitForQueuedActions();
            const auto state = harness->GetStateAs<AnalogStoreState>();
            const auto& configuration = state->mSamplingConfiguration;
            EXPECT_NEAR(configuration.SampleToTime(stored.mFirstSample) - zero,
                        static_cast<double>(first + leftOut) / kRate, 1e-12);
            EXPECT_NEAR(state->mDataInterval.mEnd - zero, static_cast<double>(end) / kRate, 1e-12);
            ASSERT_EQ(sent.size(), 2u + (filled > 0 ? 1 : 0));
            if (filled > 0) {
                const auto filling = reader.GetChunk(chunks);
                EXPECT_EQ(filling.mEndSample - filling.mFirstSample, filled);
                EXPECT_EQ(filling.mEndSample, stored.mFirstSample);
                EXPECT_EQ(filling.mData->GetMinMax({0, filled}),
                          (Tervan::Graph::MinMax{static_cast<int16_t>(seed), static_cast<int16_t>(seed)}));
                EXPECT_EQ(sent[1], filling.mData);
            }
            const auto& line = dynamic_cast<const SamplingConfigurationData&>(*sent[0]);
            const int64_t next = filled > 0 ? stored.mFirstSample - filled : stored.mFirstSample;
            EXPECT_EQ(line.mSampleNumber, held ? next : 0);
            EXPECT_EQ(line.mDelaySamples, 0);
            EXPECT_NEAR(line.mSamplingConfiguration.mSampleZeroTime - configuration.SampleToTime(next), 0.0, 1e-12);
            chunks += filled > 0 ? 2 : 1;
            lineEnd = end;
            held = end;
            seed += 100;
        }
    }
}

// A record goes on at the store's next sample, as another store passes its time line on, when its sample zero lies
// within half a sample period of that sample; one further away is another time line, refused while samples are held.
TYPED_TEST(StoreNodeTest, ARecordGoesOnAtTheNextSampleWithinHalfAPeriod) {
    constexpr double kRate = 8000.0;
    const GraphTime zero = TimeAt(1000);
    const struct {
        double periods;
        bool goesOn;
    } cases[] = {{0.0, true},  {0.4, true},   {-0.4, true}, {0.6, false}, {-0.6, false},
                 {1.0, false}, {-1.0, false}, {1.4, false}, {-1.4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.periods);
        auto harness = MakeStarted<TypeParam>();
        harness->Push(MakeConfiguration(kRate, zero));
        harness->Push(TypeParam::MakeChunk(800));
        harness->RunUntilIdle();
        StdoutCapture lines;
        harness->Push(MakeConfiguration(kRate, zero + (800.0 + c.periods) / kRate));
        harness->Push(TypeParam::MakeChunk(80));
        harness->RunUntilIdle();
        EXPECT_EQ(lines.Text().find("refuses a sampling configuration") == std::string::npos, c.goesOn) << lines.Text();
        EXPECT_EQ(TestFixture::StateOf(*harness)->mSamplingConfiguration, (SamplingConfiguration{kRate, zero}));
        EXPECT_EQ(GetApi<TypeParam>(*harness)->GetReader().GetSampleInterval().mEnd, c.goesOn ? 880 : 800);
    }
}

// ---- Spill and restore ----

template <typename Kind>
class StoreFileTest : public StoreNodeTest<Kind> {
protected:
    // A started store holding a configuration (auxiliary value 2.5) and two chunks.
    std::unique_ptr<NodeHarness> MakeFilled() {
        auto harness = MakeStarted<Kind>();
        harness->Push(MakeConfiguration(8000.0, mZero, 2.5));
        for (const auto& chunk : mChunks) {
            harness->Push(chunk);
        }
        harness->RunUntilIdle();
        return harness;
    }

    static std::optional<Tervan::Graph::SerializationStatus> StatusOf(NodeHarness& harness) {
        harness.WaitForQueuedActions();
        return harness.GetState()->mSerializationStatus;
    }

    void ExpectRestored(NodeHarness& harness) {
        const auto status = StatusOf(harness);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->mMode, SerializationMode::DeserializationComplete);
        EXPECT_EQ(status->mPercentComplete, 100.0);
        ExpectFilled(harness);
    }

    // Holds what MakeFilled put in, numbered from sample 0, and publishes it.
    void ExpectFilled(NodeHarness& harness) {
        const int64_t firstSample = 0;
        const auto state = this->StateOf(harness);
        EXPECT_EQ(state->mSamplingConfiguration, (SamplingConfiguration{8000.0, mZero}));
        const auto api = GetApi<Kind>(harness);
        EXPECT_TRUE(api->HasSamplingConfiguration());
        EXPECT_EQ(api->GetSamplingConfiguration(), (SamplingConfiguration{8000.0, mZero}));
        const auto reader = api->GetReader();
        int64_t sample = firstSample;
        int64_t bytes = 0;
        for (uint64_t i = 0; i < mChunks.size(); ++i) {
            const auto entry = reader.GetChunk(i);
            EXPECT_EQ(entry.mFirstSample, sample);
            ExpectSameSamples<Kind>(*entry.mData, *mChunks[i]);
            sample += static_cast<int64_t>(mChunks[i]->GetSampleCount());
            bytes += static_cast<int64_t>(entry.mData->GetMemoryBytes());
        }
        EXPECT_EQ(reader.GetSampleInterval().mEnd, sample);
        EXPECT_EQ(state->mDataInterval,
                  (TimeRange{mZero + static_cast<double>(firstSample) / 8000.0, mZero + sample / 8000.0}));
        EXPECT_EQ(harness.GetMemoryTotal(), bytes);
    }

    void ExpectEmpty(NodeHarness& harness) {
        const auto api = GetApi<Kind>(harness);
        EXPECT_EQ(api->GetReader().GetSampleInterval().mEnd, 0);
        EXPECT_FALSE(api->HasSamplingConfiguration());
        EXPECT_EQ(this->StateOf(harness)->mSamplingConfiguration, SamplingConfiguration{});
    }

    TempDirectory mDirectory;
    const GraphTime mZero = TimeAt(1700000000000, 0.5);
    const std::vector<std::shared_ptr<const typename Kind::Chunk>> mChunks{Kind::MakeChunk(800, 1), Kind::MakeChunk(0),
                                                                           Kind::MakeChunk(400, 2)};
};

TYPED_TEST_SUITE(StoreFileTest, Kinds);

TYPED_TEST(StoreFileTest, FileHoldsTheHeaderThenTheCollection) {
    auto harness = this->MakeFilled();
    const auto path = this->mDirectory / "store.bin";
    Spill(*harness, path);
    const auto status = this->StatusOf(*harness);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->mMode, SerializationMode::SerializationComplete);
    EXPECT_EQ(status->mPercentComplete, 100.0);

    const auto payload = Payload(ReadFileBytes(path));
    ASSERT_GE(payload.size(), TypeParam::kHeaderBytes);
    EXPECT_EQ(ReadAt<double>(payload, 0), 8000.0);
    EXPECT_EQ(ReadAt<int64_t>(payload, 8), 1700000000000);
    EXPECT_EQ(ReadAt<double>(payload, 16), 0.5);
    EXPECT_EQ(ReadAt<double>(payload, 24), 1e-15);
    if constexpr (TypeParam::kAnalog) {
        EXPECT_EQ(ReadAt<double>(payload, 32), 2.5);
    }
    const auto form = CollectionForm<TypeParam>(SamplingConfiguration{8000.0, this->mZero}, this->mChunks);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + TypeParam::kHeaderBytes, payload.end()), form);
}

TYPED_TEST(StoreFileTest, RestoreReproducesTheStore) {
    auto original = this->MakeFilled();
    const auto path = this->mDirectory / "store.bin";
    Spill(*original, path);

    // A restore needs no input connection.
    NodeHarness restored(std::make_unique<typename TypeParam::Store>());
    Restore(restored, path);
    this->ExpectRestored(restored);

    // Written again, the restored store gives the same file, the auxiliary value included.
    const auto again = this->mDirectory / "again.bin";
    Spill(restored, again);
    EXPECT_EQ(Payload(ReadFileBytes(again)), Payload(ReadFileBytes(path)));

    // The restored store goes on numbering after the restored chunks.
    restored.AttachInput("in");
    ASSERT_TRUE(restored.Start());
    restored.Push(TypeParam::MakeChunk(8));
    restored.RunUntilIdle();
    EXPECT_EQ(GetApi<TypeParam>(restored)->GetReader().GetSampleInterval().mEnd, 1208);

    // It holds samples: a capture at another rate is not stored.
    StdoutCapture capture;
    restored.Push(MakeConfiguration(4000.0, this->mZero));
    restored.Push(TypeParam::MakeChunk(8));
    restored.RunUntilIdle();
    EXPECT_EQ(GetApi<TypeParam>(restored)->GetReader().GetSampleInterval().mEnd, 1208);
    EXPECT_EQ(this->StateOf(restored)->mSamplingConfiguration, (SamplingConfiguration{8000.0, this->mZero}));
    EXPECT_NE(capture.Text().find("refuses a sampling configuration"), std::string::npos);
}

// A store spilled after a rate change holds a moved sample zero (its next sample lies where the first capture ended),
// while the next capture's record has sample zero at the epoch. Restored into a new store, the file takes a capture at
// its own rate as going on after its samples, whether it holds samples or its store was cleared before the spill; a
// capture at another rate is refused while the restored samples are held, and taken where they end once the file holds
// none. What the store passes on says where its samples go on.
TYPED_TEST(StoreFileTest, ACaptureAfterARestoreGoesOnWhereTheFileEnds) {
    const GraphTime epoch;
    struct Case {
        const char* what;
        bool clearedBeforeSpill;
        double rate;
        bool refused;
        SampleInterval visible;
    };
    const Case cases[] = {
        {"samples held, the file's rate", false, 16000.0, false, {800, 1040}},
        {"samples held, another rate", false, 8000.0, true, {800, 960}},
        {"cleared, the file's rate", true, 16000.0, false, {960, 1040}},
        {"cleared, another rate", true, 8000.0, false, {960, 1040}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 800 samples at 8000/s from the epoch end at 0.1 s; cleared, the store takes 16000/s there, so its sample
        // zero moves to 0.05 s, and 160 more samples end at 0.11 s.
        auto original = MakeStarted<TypeParam>();
        original->Push(MakeConfiguration(8000.0, epoch));
        original->Push(TypeParam::MakeChunk(800));
        original->RunUntilIdle();
        Discard(*original, epoch + 799.0 / 8000.0);
        original->Push(MakeConfiguration(16000.0, epoch));
        original->Push(TypeParam::MakeChunk(160));
        original->RunUntilIdle();
        const SamplingConfiguration moved{16000.0, epoch + 0.05};
        ASSERT_EQ(this->StateOf(*original)->mSamplingConfiguration, moved);
        if (c.clearedBeforeSpill) {
            Discard(*original, epoch + (0.11 - 1.0 / 16000.0));
        }
        const auto path = this->mDirectory / "moved.store";
        Spill(*original, path);

        NodeHarness restored(std::make_unique<typename TypeParam::Store>());
        restored.AttachInput("in");
        restored.AttachOutput("out");
        Restore(restored, path);
        ASSERT_TRUE(restored.Start());
        EXPECT_EQ(this->StateOf(restored)->mSamplingConfiguration, moved);
        StdoutCapture capture;
        restored.Push(MakeConfiguration(c.rate, epoch));
        restored.Push(TypeParam::MakeChunk(80));
        restored.RunUntilIdle();
        const std::string text = capture.Text();
        EXPECT_EQ(text.find("refuses a sampling configuration") != std::string::npos, c.refused) << text;

        const auto api = GetApi<TypeParam>(restored);
        const auto state = this->StateOf(restored);
        EXPECT_EQ(api->GetReader().GetSampleInterval(), c.visible);
        EXPECT_EQ(api->GetSamplingConfiguration(), state->mSamplingConfiguration);
        if (c.refused) {
            EXPECT_EQ(state->mSamplingConfiguration, moved);
            EXPECT_EQ(state->mDataInterval, (TimeRange{epoch + 0.1, epoch + 0.11}));
            EXPECT_TRUE(restored.TakeOutput("out").empty());
            continue;
        }
        // The capture's samples follow the file's at 0.11 s, at the capture's rate.
        const GraphTime end = epoch + 0.11 + 80.0 / c.rate;
        EXPECT_EQ(state->mSamplingConfiguration.mSampleRate, c.rate);
        EXPECT_NEAR(state->mSamplingConfiguration.SampleToTime(960) - (epoch + 0.11), 0.0, 1e-12);
        EXPECT_NEAR(state->mDataInterval.mEnd - end, 0.0, 1e-12);
        EXPECT_NEAR(state->mDataInterval.mBegin - (c.clearedBeforeSpill ? epoch + 0.11 : epoch + 0.1), 0.0, 1e-12);
        const auto sent = restored.TakeOutput("out");
        ASSERT_EQ(sent.size(), 2u);
        ExpectTimeLine(sent[0], {c.rate, epoch + 0.11});
    }
}

TYPED_TEST(StoreFileTest, DiscardedChunksAreNotWrittenAndNumbersAreKept) {
    auto original = this->MakeFilled();
    Discard(*original, this->mZero + 799.0 / 8000.0);
    const auto path = this->mDirectory / "store.bin";
    Spill(*original, path);
    NodeHarness restored(std::make_unique<typename TypeParam::Store>());
    Restore(restored, path);
    const auto reader = GetApi<TypeParam>(restored)->GetReader();
    EXPECT_EQ(reader.GetSampleInterval().mBegin, 800);
    EXPECT_EQ(reader.GetSampleInterval().mEnd, 1200);
    EXPECT_EQ(this->StateOf(restored)->mDataInterval, (TimeRange{this->mZero + 0.1, this->mZero + 0.15}));
}

// Several stores appended into one file; each is read back through the byte window that holds it.
TYPED_TEST(StoreFileTest, ByteWindowsSelectOneStoreOfAFile) {
    auto filled = this->MakeFilled();
    auto other = MakeStarted<TypeParam>();
    other->Push(MakeConfiguration(1000.0, TimeAt(7)));
    other->Push(TypeParam::MakeChunk(16, 9));
    other->RunUntilIdle();

    const auto path = this->mDirectory / "stores.bin";
    Spill(*other, path);
    const uint64_t firstLength = std::filesystem::file_size(path);
    Spill(*filled, path, WriteMode::Append);
    const uint64_t totalLength = std::filesystem::file_size(path);

    NodeHarness second(std::make_unique<typename TypeParam::Store>());
    Restore(second, path, SampleInterval{static_cast<int64_t>(firstLength), static_cast<int64_t>(totalLength)});
    this->ExpectRestored(second);

    NodeHarness first(std::make_unique<typename TypeParam::Store>());
    Restore(first, path, SampleInterval{0, static_cast<int64_t>(firstLength)});
    EXPECT_EQ(GetApi<TypeParam>(first)->GetSamplingConfiguration().mSampleRate, 1000.0);
    EXPECT_EQ(GetApi<TypeParam>(first)->GetReader().GetSampleInterval().mEnd, 16);

    // The whole file as a window reads like no window: the first store.
    NodeHarness whole(std::make_unique<typename TypeParam::Store>());
    Restore(whole, path, SampleInterval{0, static_cast<int64_t>(totalLength)});
    EXPECT_EQ(GetApi<TypeParam>(whole)->GetReader().GetSampleInterval().mEnd, 16);
}

// Every refused or failed restore leaves the store as it was, writes one error line and clears the status.
TYPED_TEST(StoreFileTest, FailedRestoresLeaveTheStoreAsItWas) {
    auto filled = this->MakeFilled();
    const auto good = this->mDirectory / "good.bin";
    Spill(*filled, good);
    const auto bytes = ReadFileBytes(good);
    const uint64_t length = bytes.size();

    // The header's rate sits right after the first block's length.
    const auto withRate = [&](const char* name, double rate, size_t offset) {
        auto changed = bytes;
        WriteAt<double>(changed, offset, rate);
        const auto path = this->mDirectory / name;
        WriteFileBytes(path, changed);
        return path;
    };
    const auto withValue = withRate;
    const auto withMilliseconds = [&](const char* name, int64_t milliseconds, size_t offset) {
        auto changed = bytes;
        WriteAt<int64_t>(changed, offset, milliseconds);
        const auto path = this->mDirectory / name;
        WriteFileBytes(path, changed);
        return path;
    };
    // The header: rate, whole milliseconds, fraction, epsilon. The collection's own copy follows the header and its
    // one-byte flag in the same order.
    const size_t headerFraction = 4 + 16;
    const size_t headerEpsilon = 4 + 24;
    const size_t collectionRate = 4 + TypeParam::kHeaderBytes + 1;
    const size_t collectionMilliseconds = collectionRate + 8;
    const size_t collectionFraction = collectionRate + 16;
    const size_t collectionEpsilon = collectionRate + 24;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto truncated = bytes;
    truncated.resize(bytes.size() - 9);
    const auto cut = this->mDirectory / "cut.bin";
    WriteFileBytes(cut, truncated);
    const auto unconfigured = this->mDirectory / "unconfigured.bin";
    {
        auto empty = MakeStarted<TypeParam>();
        empty->Push(TypeParam::MakeChunk(8));
        empty->RunUntilIdle();
        Spill(*empty, unconfigured);
    }

    struct Case {
        std::string what;
        std::filesystem::path path;
        std::optional<SampleInterval> window;
        const char* message;
    };
    const std::vector<Case> cases{
        {"reversed window", good, SampleInterval{10, 5}, kBadInterval},
        {"negative window", good, SampleInterval{-4, 5}, kBadInterval},
        {"missing file", this->mDirectory / "none.bin", std::nullopt, kReadError},
        {"a directory", this->mDirectory.Path(), std::nullopt, kReadError},
        {"cut file", cut, std::nullopt, kReadError},
        {"window ends inside a block", good, SampleInterval{0, static_cast<int64_t>(length) - 1}, kReadError},
        {"window starts inside a block", good, SampleInterval{1, static_cast<int64_t>(length)}, kReadError},
        {"store never configured", unconfigured, std::nullopt, kBadRate},
        {"header rate 0", withRate("zero.bin", 0.0, 4), std::nullopt, kBadRate},
        {"header rate infinite", withRate("inf.bin", std::numeric_limits<double>::infinity(), 4), std::nullopt,
         kBadRate},
        {"header rate not a number", withRate("nan.bin", std::nan(""), 4), std::nullopt, kBadRate},
        {"header rate negative", withRate("negative.bin", -8000.0, 4), std::nullopt, kBadRate},
        {"collection rate 0", withRate("zero2.bin", 0.0, collectionRate), std::nullopt, kBadRate},
        {"collection rate not a number", withRate("nan2.bin", nan, collectionRate), std::nullopt, kBadRate},
        // A time that is not a finite number could never be published: refused before anything is applied.
        {"header fraction not a number", withValue("t1.bin", nan, headerFraction), std::nullopt, kBadTime},
        {"header fraction infinite", withValue("t2.bin", inf, headerFraction), std::nullopt, kBadTime},
        {"header fraction minus infinite", withValue("t3.bin", -inf, headerFraction), std::nullopt, kBadTime},
        {"header epsilon not a number", withValue("t4.bin", nan, headerEpsilon), std::nullopt, kBadTime},
        {"header epsilon infinite", withValue("t5.bin", inf, headerEpsilon), std::nullopt, kBadTime},
        {"collection fraction not a number", withValue("t6.bin", nan, collectionFraction), std::nullopt, kReadError},
        {"collection fraction infinite", withValue("t7.bin", -inf, collectionFraction), std::nullopt, kReadError},
        {"collection epsilon not a number", withValue("t8.bin", nan, collectionEpsilon), std::nullopt, kReadError},
        {"collection epsilon infinite", withValue("t9.bin", inf, collectionEpsilon), std::nullopt, kReadError},
        // The header and the collection carry the same configuration when this store writes them.
        {"the two rates differ", withRate("d1.bin", 4000.0, collectionRate), std::nullopt, kConfigurationsDiffer},
        {"the two times differ", withMilliseconds("d2.bin", 1700000000001, collectionMilliseconds), std::nullopt,
         kConfigurationsDiffer},
        {"the two fractions differ", withValue("d3.bin", 0.25, collectionFraction), std::nullopt,
         kConfigurationsDiffer},
    };
    NodeHarness store(std::make_unique<typename TypeParam::Store>());
    for (const auto& c : cases) {
        StdoutCapture capture;
        EXPECT_EQ(RuntimeErrorMessage([&] { Restore(store, c.path, c.window); }), c.message) << c.what;
        const std::string text = capture.Text();
        EXPECT_NE(text.find(std::string("failed: ") + c.message), std::string::npos) << c.what;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what;
        EXPECT_FALSE(this->StatusOf(store)) << c.what;
        this->ExpectEmpty(store);
        EXPECT_EQ(store.GetMemoryTotal(), 0) << c.what;
        // The state still converts, so the session's replies keep coming.
        EXPECT_EQ(store.GetStateJson(), DefaultStoreJson(TypeParam::kAnalog)) << c.what;
    }
    // The store is still good for a restore.
    Restore(store, good);
    this->ExpectRestored(store);

    // A store that holds data refuses, whatever the file, and keeps what it holds.
    StdoutCapture capture;
    EXPECT_EQ(RuntimeErrorMessage([&] { Restore(*filled, good); }), kHoldsData);
    EXPECT_FALSE(this->StatusOf(*filled));
    this->ExpectFilled(*filled);
}

// The line of a failed restore or spill says why: the system's message, or the check of the file that failed and
// where, or what the file holds instead.
TYPED_TEST(StoreFileTest, FailureLinesNameTheirCause) {
    using Other = std::conditional_t<TypeParam::kAnalog, DigitalKind, AnalogKind>;
    auto filled = this->MakeFilled();
    const auto good = this->mDirectory / "good.bin";
    Spill(*filled, good);
    const uint64_t length = std::filesystem::file_size(good);
    const auto other = this->mDirectory / "other.bin";
    {
        auto store = MakeStarted<Other>();
        store->Push(MakeConfiguration(8000.0, TimeAt(0)));
        store->Push(Other::MakeChunk(800, 1));
        store->RunUntilIdle();
        Spill(*store, other);
    }
    auto bytes = ReadFileBytes(good);
    bytes.resize(bytes.size() - 9);
    const auto cut = this->mDirectory / "cut.bin";
    WriteFileBytes(cut, bytes);
    const auto empty = this->mDirectory / "empty.bin";
    WriteFileBytes(empty, {});
    const auto text = this->mDirectory / "notes.txt";
    WriteFileBytes(text, {'a', ' ', 't', 'e', 'x', 't', '\n'});
    const std::string otherKind = TypeParam::kAnalog ? "the file holds a digital store, not an analog one"
                                                     : "the file holds an analog store, not a digital one";
    struct Case {
        std::string path;
        std::optional<SampleInterval> window;
        std::string cause;
    };
    const std::vector<Case> restores{
        {this->mDirectory / "none.bin", std::nullopt, "open: No such file or directory"},
        {"", std::nullopt, "no path given"},
        {this->mDirectory.Path(), std::nullopt, "not a regular file but a directory"},
        {empty, std::nullopt, "no block at byte 0: the file ends at byte 0"},
        {cut, std::nullopt,
         "the block at byte 0 gives a length of " + std::to_string(length - 4) + " bytes: the file ends at byte " +
             std::to_string(length - 9)},
        {good, SampleInterval{0, static_cast<int64_t>(length) - 1},
         "the block at byte 0 gives a length of " + std::to_string(length - 4) +
             " bytes: the read interval ends at byte " + std::to_string(length - 1)},
        {text, std::nullopt, "the block at byte 0 gives a length of 1702109281 bytes: the file ends at byte 7"},
        {other, std::nullopt, otherKind},
    };
    NodeHarness store(std::make_unique<typename TypeParam::Store>());
    for (const auto& c : restores) {
        SCOPED_TRACE(c.path);
        StdoutCapture capture;
        EXPECT_THROW(Restore(store, c.path, c.window), std::runtime_error);
        const std::string line = capture.Text();
        EXPECT_EQ(line.rfind("Restore of store file \"" + c.path + "\" failed: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.cause + ")"), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    this->ExpectEmpty(store);

    const std::vector<Case> spills{
        {this->mDirectory / "missing" / "x.bin", std::nullopt, "create: No such file or directory"},
        {"", std::nullopt, "no path given"},
        {this->mDirectory.Path(), std::nullopt, "not a regular file but a directory"},
        {"/dev/full", std::nullopt, "not a regular file but a character device"},
    };
    for (const auto& c : spills) {
        SCOPED_TRACE(c.path);
        StdoutCapture capture;
        EXPECT_THROW(Spill(*filled, c.path), std::runtime_error);
        const std::string line = capture.Text();
        EXPECT_EQ(line.rfind(
                      "Serialization of store file \"" + c.path + "\" failed: " + kWriteError + "(" + c.cause + ")", 0),
                  0u)
            << line;
    }
}

// A store whose input has delivered a sampling configuration refuses a restore, even one that holds no sample yet:
// the restore would replace that configuration, and the capture's chunks that follow would be stored at the file's
// rate. The capture goes on as if no restore had been asked for.
TYPED_TEST(StoreFileTest, RestoreIsRefusedOnceTheInputHasDeliveredAConfiguration) {
    auto filled = this->MakeFilled();
    const auto path = this->mDirectory / "store.bin";
    Spill(*filled, path);

    auto capturing = MakeStarted<TypeParam>();
    const auto record = MakeConfiguration(20000.0, TimeAt(0));
    capturing->Push(record);
    capturing->RunUntilIdle();
    {
        StdoutCapture capture;
        EXPECT_EQ(RuntimeErrorMessage([&] { Restore(*capturing, path); }),
                  "Cannot restore into a store whose input has delivered a sampling configuration");
        EXPECT_NE(capture.Text().find("failed: Cannot restore into a store whose input has delivered"),
                  std::string::npos);
    }
    EXPECT_FALSE(this->StatusOf(*capturing));
    capturing->Push(TypeParam::MakeChunk(80));
    capturing->RunUntilIdle();
    const auto api = GetApi<TypeParam>(*capturing);
    EXPECT_EQ(api->GetSamplingConfiguration(), record->mSamplingConfiguration);
    EXPECT_EQ(api->GetReader().GetSampleInterval(), (SampleInterval{0, 80}));
}

// A path a client gave is quoted on the failure line escaped and cut: a newline or a backslash cannot break the line
// or pass for an escape, and a long path does not flood the log.
TYPED_TEST(StoreFileTest, FailureLinesEscapeAndCutThePath) {
    const std::string folder = (this->mDirectory / "missing").string();
    const std::string name = "a\nb\\c" + std::string(300, 'x');
    const std::string path = folder + "/" + name;
    ASSERT_LT(folder.size() + 6, Tervan::DiagnosticText::kClientTextLimit);
    const std::string shown = folder + "/a\\nb\\\\c" +
                              std::string(Tervan::DiagnosticText::kClientTextLimit - folder.size() - 6, 'x') + "... (" +
                              std::to_string(path.size()) + " bytes)";
    const auto expectQuoted = [&](const std::string& operation, const std::function<void()>& failing) {
        SCOPED_TRACE(operation);
        StdoutCapture capture;
        EXPECT_THROW(failing(), std::runtime_error);
        const std::string line = capture.Text();
        EXPECT_EQ(line.rfind(operation + " of store file \"" + shown + "\" failed: ", 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    };
    auto filled = this->MakeFilled();
    expectQuoted("Serialization", [&] { Spill(*filled, path); });
    NodeHarness empty(std::make_unique<typename TypeParam::Store>());
    expectQuoted("Restore", [&] { Restore(empty, path); });
}

TYPED_TEST(StoreFileTest, StoreHoldingDataRefusesEvenAfterADiscardOfEverything) {
    auto filled = this->MakeFilled();
    Discard(*filled, this->mZero + 1199.0 / 8000.0);
    EXPECT_EQ(GetApi<TypeParam>(*filled)->GetReader().GetSampleInterval().mEnd, 0);
    const auto path = this->mDirectory / "store.bin";
    Spill(*this->MakeFilled(), path);
    StdoutCapture capture;
    EXPECT_EQ(RuntimeErrorMessage([&] { Restore(*filled, path); }), kHoldsData);
    EXPECT_EQ(GetApi<TypeParam>(*filled)->GetReader().GetSampleInterval().mEnd, 0);
}

TYPED_TEST(StoreFileTest, FailedSpillClearsTheStatusAndKeepsTheStore) {
    auto filled = this->MakeFilled();
    StdoutCapture capture;
    EXPECT_EQ(RuntimeErrorMessage([&] { Spill(*filled, this->mDirectory.Path()); }), kWriteError);
    EXPECT_EQ(RuntimeErrorMessage([&] { Spill(*filled, this->mDirectory / "missing" / "x.bin"); }), kWriteError);
    const std::string text = capture.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("Serialization of store file"), std::string::npos);
    EXPECT_FALSE(this->StatusOf(*filled));
    const auto path = this->mDirectory / "store.bin";
    Spill(*filled, path);
    NodeHarness restored(std::make_unique<typename TypeParam::Store>());
    Restore(restored, path);
    this->ExpectRestored(restored);
}

TYPED_TEST(StoreFileTest, OverwriteReplacesAndAppendKeepsTheFile) {
    auto filled = this->MakeFilled();
    const auto path = this->mDirectory / "store.bin";
    WriteFileBytes(path, std::vector<uint8_t>(1000, 0xAB));
    Spill(*filled, path);
    const auto once = ReadFileBytes(path);
    Spill(*filled, path, WriteMode::Append);
    const auto twice = ReadFileBytes(path);
    ASSERT_EQ(twice.size(), 2 * once.size());
    EXPECT_TRUE(std::equal(once.begin(), once.end(), twice.begin() + static_cast<std::ptrdiff_t>(once.size())));
}

// A spill that fails part way (the disk fills up; a file size limit stands in for it) reports the failure and leaves
// the previous spill file byte for byte, in both write modes.
TEST(AnalogStoreFileTest, AFailedSpillLeavesThePreviousFileByteForByte) {
    for (const WriteMode mode : {WriteMode::Overwrite, WriteMode::Append}) {
        SCOPED_TRACE(mode == WriteMode::Append ? "append" : "overwrite");
        TempDirectory directory;
        const auto path = directory / "store.bin";
        const auto copy = directory / "previous.bin";
        const auto result = TestSupport::RunInChildProcess([&] {
            auto store = MakeStarted<AnalogKind>();
            store->Push(MakeConfiguration(8000.0, TimeAt(1000)));
            store->Push(AnalogKind::MakeChunk(800, 1));
            store->RunUntilIdle();
            Spill(*store, path);
            WriteFileBytes(copy, ReadFileBytes(path));
            // Now more than the limit allows.
            for (int i = 0; i < 16; ++i) {
                store->Push(AnalogKind::MakeChunk(16384, i));
            }
            store->RunUntilIdle();
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{256 * 1024, 256 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::string error;
            {
                StdoutCapture capture;
                error = RuntimeErrorMessage([&] { Spill(*store, path, mode); });
            }
            std::cout << "[" << error << "]\n";
        });
        ASSERT_TRUE(result.mExited && result.mExitCode == 0) << result.mOutput;
        EXPECT_NE(result.mOutput.find(std::string("[") + kWriteError + "]"), std::string::npos) << result.mOutput;
        const auto previous = ReadFileBytes(copy);
        ASSERT_GT(previous.size(), 1600u);
        EXPECT_TRUE(ReadFileBytes(path) == previous);
        // Nothing else is left in the directory.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.Path())) {
            ++entries;
        }
        EXPECT_EQ(entries, 2u);
    }
}

// The length of a chunk's own byte form.
size_t FormLength(const AnalogData& chunk) {
    size_t length = 0;
    Tervan::Graph::SerializationStream stream(
        [&](const Tervan::Graph::SerializationStream&, std::vector<int8_t> block) { length += block.size(); },
        [](const Tervan::Graph::SerializationStream&) {});
    chunk.Serialize(stream);
    stream.Close();
    return length;
}

// A chunk's memory figure in the file is not taken as it is: one near 2^63 would overflow the node's memory count.
// The restored store counts what its chunks hold, whatever figure the file gives.
TEST(AnalogStoreFileTest, AStoredMemoryFigureIsNotTaken) {
    TempDirectory directory;
    auto filled = MakeStarted<AnalogKind>();
    filled->Push(MakeConfiguration(8000.0, TimeAt(1000)));
    const auto chunk = AnalogKind::MakeChunk(800, 1);
    filled->Push(chunk);
    filled->RunUntilIdle();
    const auto good = directory / "good.bin";
    Spill(*filled, good);
    NodeHarness reference(std::make_unique<AnalogKind::Store>());
    Restore(reference, good);
    const int64_t expected = reference.GetMemoryTotal();
    ASSERT_GT(expected, 1600);
    ASSERT_LT(expected, 64 * 1024);

    // The figure is the last field of the chunk's form, which follows the block length, the header, the collection's
    // flag, configuration and chunk count.
    const size_t figure = 4 + AnalogKind::kHeaderBytes + 1 + 32 + 4 + FormLength(*chunk) - 8;
    const auto bytes = ReadFileBytes(good);
    ASSERT_EQ(ReadAt<uint64_t>(bytes, figure), chunk->GetMemoryBytes());
    for (const uint64_t stored : {uint64_t{0}, (uint64_t{1} << 63) - 1, (uint64_t{1} << 63) + 1055, ~uint64_t{0}}) {
        SCOPED_TRACE(stored);
        auto damaged = bytes;
        WriteAt<uint64_t>(damaged, figure, stored);
        const auto path = directory / "figure.bin";
        WriteFileBytes(path, damaged);
        NodeHarness store(std::make_unique<AnalogKind::Store>());
        Restore(store, path);
        EXPECT_EQ(store.GetMemoryTotal(), expected);
        EXPECT_EQ(GetApi<AnalogKind>(store)->GetReader().GetChunk(0).mData->GetMemoryBytes(),
                  static_cast<uint64_t>(expected));
    }
}

// The process's resident memory, from /proc.
uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Chunks of many different sizes (as varying transfer sizes leave them) take about the memory they hold once
// restored, and the store's figure counts it: sizes share slabs by class, and a class takes slabs only once it holds a
// slab's worth. Measured in a child process, whose resident memory only this restore changes.
TEST(AnalogStoreFileTest, RestoringChunksOfManySizesTakesAboutTheFileSize) {
    TempDirectory directory;
    const auto path = directory / "sizes.bin";
    {
        auto filled = MakeStarted<AnalogKind>();
        filled->Push(MakeConfiguration(8000.0, TimeAt(1000)));
        // 64 KiB to 87 KiB of samples each, every size different.
        for (int i = 0; i < 120; ++i) {
            filled->Push(AnalogKind::MakeChunk(32768 + 97 * static_cast<uint64_t>(i), i));
        }
        filled->RunUntilIdle();
        Spill(*filled, path);
    }
    const uint64_t fileBytes = std::filesystem::file_size(path);
    const auto result = TestSupport::RunInChildProcess([&] {
        NodeHarness store(std::make_unique<AnalogKind::Store>());
        const uint64_t before = ResidentBytes();
        Restore(store, path);
        const uint64_t after = ResidentBytes();
        std::cout << after - before << " " << store.GetMemoryTotal() << "\n";
    });
    ASSERT_TRUE(result.mExited && result.mExitCode == 0) << result.mOutput;
    std::istringstream output(result.mOutput.substr(result.mOutput.rfind('\n', result.mOutput.size() - 2) + 1));
    uint64_t growth = 0;
    uint64_t figure = 0;
    output >> growth >> figure;
    EXPECT_LT(growth, 4 * fileBytes) << "file " << fileBytes << ", figure " << figure;
    // Everything held is counted, the slack of size classes and slabs included, and no more than that.
    EXPECT_GE(figure, fileBytes);
    EXPECT_LT(figure, 2 * fileBytes);
}

} // namespace
