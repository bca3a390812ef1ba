/*
 * Drives a digital trigger node through a harness and checks what it sends, what state it
 * publishes and which chunks it keeps alive. A test queues sampling configurations, chunks of
 * levels and a settings record, runs the passes, then takes the results and turns their times back
 * into sample numbers. A channel needs a configuration before its chunks, because a chunk that
 * comes earlier is dropped and does not count in the numbering. Some tests put a real digital
 * store ahead of a channel, so that the trigger's times can be held against those the store gives
 * the same samples. The first tests cover the state record alone, in its JSON form and as a clone,
 * without running a node.
 */
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/records/trigger/DigitalTriggerResultData.h"
#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "signal_views/DigitalTriggerNode.h"
#include "signal_views/DigitalTriggerState.h"
#include "signal_views/DigitalTriggerStateJsonConverter.h"
#include "stores/DigitalStore.h"
#include "stores/DigitalStoreApi.h"
#include "stores/DigitalStoreState.h"
#include "support/DigitalChunks.h"
#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "support/NodeHarness.h"
#include "support/RecordTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/UniquePtrCast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {
// The folder's test files compile as one batch and their helpers share short names: this file's have a namespace of
// their own.
namespace DigitalTriggerTesting {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::Data;
using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalTriggerNode;
using Tervan::Graph::DigitalTriggerResultData;
using Tervan::Graph::DigitalTriggerSettingsData;
using Tervan::Graph::DigitalTriggerState;
using Tervan::Graph::DigitalTriggerStateJsonConverter;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::Port;
using Tervan::Graph::SamplingConfigurationData;
using TestSupport::NodeHarness;
using TestSupport::Watchdog;

using Settings = DigitalTriggerSettingsData;
using Levels = std::map<uint32_t, Settings::BitState>;
// These are the levels of the settings record, as used in the required levels. Chunks are built
// with Tervan::Digital::BitState, another type.
constexpr auto kLow = Settings::BitState_impl::Low;
constexpr auto kHigh = Settings::BitState_impl::High;

// One sample lasts a microsecond, so a duration of n times 1e-6 seconds in the tests is n samples
// wide: the pulse bounds 1e-6 and 3e-6 mean 1 and 3 samples.
constexpr double kRate = 1e6;
// Taken from the node, so the tests on memory follow the window when its size changes.
constexpr int64_t kWindow = DigitalTriggerNode::kUnarmedWindowSamples;

// The time has a fractional part of 0.25 ms on purpose. A conversion that lost it would be off by
// far more than the tolerances of 1e-12 seconds and below that the tests use.
GraphTime ZeroTime() {
    return GraphTime::FromParts({1'700'000'000'000, 0.25});
}

SamplingConfiguration Stream(double rate = kRate) {
    return SamplingConfiguration{rate, ZeroTime()};
}

// `zero` is the time of the first sample that follows the record. Passing the time at which the
// channel's data ended continues the time line; the default puts the next sample at the start of
// the stream.
std::shared_ptr<const SamplingConfigurationData> Configuration(double rate = kRate, GraphTime zero = ZeroTime()) {
    return std::make_shared<const SamplingConfigurationData>(SamplingConfiguration{rate, zero}, 0.0);
}

// A chunk of runs of alternating level, the first of `firstLevel`.
std::shared_ptr<const DigitalData> Runs(Tervan::Digital::BitState firstLevel, const std::vector<uint64_t>& runs) {
    return TestSupport::DigitalChunkOfRuns(firstLevel, runs);
}

// A chunk with one sample per character: 'L' Low, 'H' High.
std::shared_ptr<const DigitalData> Chunk(const std::string& levels) {
    // Turns the text into run lengths: "LLHL" gives the runs 2, 1, 1 with Low as the first level.
    std::vector<uint64_t> runs;
    for (size_t i = 0; i < levels.size(); ++i) {
        // A new run starts at the first character and wherever the character differs from the one
        // before; the increment below then counts the character into the current run.
        if (i == 0 || levels[i] != levels[i - 1]) {
            runs.push_back(0);
        }
        ++runs.back();
    }
    // The first character alone fixes the level of the first run, as the later runs alternate from
    // it. `levels` must not be empty, since front() needs a character.
    return Runs(levels.front() == 'H' ? Tervan::Digital::BitState_impl::High : Tervan::Digital::BitState_impl::Low,
                runs);
}

std::string Repeat(const std::string& text, size_t times) {
    std::string repeated;
    for (size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// Edge settings carry id 41 and pulse settings 42, so a test that passes the id to Triggers also
// checks which record a result came from.
std::shared_ptr<Settings> EdgeSettings(Settings::EdgeType type, uint32_t channel = 0, Levels required = {}) {
    auto settings = std::make_shared<Settings>();
    settings->mId = 41;
    settings->mEnabled = true;
    Settings::Edge edge;
    edge.mEdgeChannel = channel;
    edge.mEdgeType = type;
    edge.mBitStatesRequiredDuringEdge = std::move(required);
    settings->mTrigger = edge;
    return settings;
}

// `begin` and `end` are in seconds. The node takes a width from `begin` up to but not including
// `end`: at 1 MHz, 1e-6 and 3e-6 accept pulses of 1 and 2 samples.
std::shared_ptr<Settings> PulseSettings(
    Settings::PulseType type, double begin, double end, uint32_t channel = 0, Levels required = {}) {
    auto settings = std::make_shared<Settings>();
    settings->mId = 42;
    settings->mEnabled = true;
    Settings::Pulse pulse;
    pulse.mPulseChannel = channel;
    pulse.mPulseType = type;
    pulse.mDurationRange = {begin, end};
    pulse.mBitStatesRequiredDuringPulse = std::move(required);
    settings->mTrigger = pulse;
    return settings;
}

// A digital trigger node with the given channels on "in", "settings", and "out" 0 and 3, started.
class Trigger {
public:
    // The inputs and outputs are attached before the start because the node refuses to start
    // without a channel, a settings input and an output. Outputs 0 and 3 leave a gap between them,
    // so sending may not rely on neighbouring indices.
    explicit Trigger(const std::vector<size_t>& channels = {0, 1}) : mHarness(std::make_unique<DigitalTriggerNode>()) {
        for (const size_t channel : channels) {
            mHarness.AttachInput("in", channel);
        }
        mHarness.AttachInput("settings");
        mHarness.AttachOutput("out", 0);
        mHarness.AttachOutput("out", 3);
        // A fatal ASSERT cannot be used in a constructor, as it returns from the function; a
        // failed start is therefore recorded and the test goes on.
        EXPECT_TRUE(mHarness.Start());
    }

    // Queues the record without running a pass. What is pushed between two calls of Run therefore
    // arrives together, which the tests on the content of a single pass rely on.
    void Push(size_t channel, std::shared_ptr<const Data> record) { mHarness.Push(std::move(record), "in", channel); }
    void PushSettings(std::shared_ptr<const Data> settings) { mHarness.Push(std::move(settings), "settings"); }
    // Configures the channels at kRate and takes the configurations in.
    void Configure(const std::vector<size_t>& channels = {0, 1}) {
        for (const size_t channel : channels) {
            Push(channel, Configuration());
        }
        Run();
    }
    // Returns the count that tests compare with 1 to show that a single pass did all the work.
    size_t Run() { return mHarness.RunUntilIdle(); }

    // The times of the results sent so far; both outputs must have been sent the very same records, each carrying
    // the settings' id.
    std::vector<GraphTime> TriggerTimes(uint64_t id = 0) {
        // Taking empties the output, so a later call gives just the results sent in between. The
        // vectors hold shared pointers, so comparing them compares the record objects and not
        // their contents.
        const auto first = mHarness.TakeOutput("out", 0);
        EXPECT_EQ(first, mHarness.TakeOutput("out", 3)) << "every output gets the same records";
        std::vector<GraphTime> times;
        for (const auto& record : first) {
            // The type is checked before the static_cast, which would be undefined for a record of
            // another type. Such a record fails the test and is left out of the times.
            if (record->GetTypeId() != DigitalTriggerResultData::TypeId()) {
                ADD_FAILURE() << "not a result: " << record->GetTypeId().GetName();
                continue;
            }
            const auto& result = static_cast<const DigitalTriggerResultData&>(*record);
            // Id 0 means that the caller does not care which settings sent the result.
            if (id != 0) {
                EXPECT_EQ(result.mId, id);
            }
            times.push_back(result.mTriggerTime);
        }
        return times;
    }

    // The sample numbers of the results sent so far, read back from their times at kRate.
    std::vector<int64_t> Triggers(uint64_t id = 0) {
        // Fits tests whose samples lie on the time line of Stream(), at kRate from ZeroTime().
        // Tests with another rate look at the times themselves.
        std::vector<int64_t> samples;
        for (const GraphTime& time : TriggerTimes(id)) {
            const int64_t sample = Stream().TimeToSample(time);
            // The conversion to a sample number yields a whole number even for a time between two
            // samples. Converting back and comparing catches a result that is not exactly on its
            // sample.
            EXPECT_NEAR(time - Stream().SampleToTime(sample), 0.0, 1e-12);
            samples.push_back(sample);
        }
        return samples;
    }

    // Returns a copy of the map, which stays as it was when later passes publish a new state.
    std::map<Port, GraphTime> Progress() { return mHarness.GetStateAs<DigitalTriggerState>()->mLatestTimesProcessed; }

    // Public, so that tests can stop and start the node, read its state and take raw records.
    NodeHarness mHarness;
};

using Samples = std::vector<int64_t>;

// A digital store whose "out" feeds a channel of the trigger, as in a graph: the trigger gets what the store sends, and
// the times the store gives its samples are the ones the trigger's results and progress must show. Not connected, it
// sends to nothing (a trigger input first on a graph input that nothing feeds).
class StoreInFront {
public:
    // Keeps a reference to the trigger, which must outlive this object; the tests declare the
    // trigger first for that reason. With `connected` false the store runs as usual but its output
    // goes nowhere until Connect is called.
    StoreInFront(Trigger& trigger, size_t channel, bool connected = true)
        : mTrigger(trigger), mChannel(channel), mConnected(connected),
          mHarness(std::make_unique<Tervan::Graph::DigitalStore>()) {
        mHarness.AttachInput("in");
        mHarness.AttachOutput("out");
        EXPECT_TRUE(mHarness.Start());
    }

    // Into the store; what it sends goes on to the trigger's channel.
    void Push(const std::shared_ptr<const Data>& record) {
        // The store runs at once, while the trigger merely gets the records queued. The test
        // decides with Run when the trigger sees them.
        mHarness.Push(record);
        mHarness.RunUntilIdle();
        for (auto& sent : mHarness.TakeOutput("out")) {
            // The output is emptied in either case. What the store sent before Connect is
            // therefore lost to the trigger and is not delivered later.
            if (mConnected) {
                mTrigger.Push(mChannel, std::move(sent));
            }
        }
    }

    // From now on what the store sends reaches the trigger.
    void Connect() { mConnected = true; }

    // A stop and a start of the store, as a restart of the graph or a new pipe on its output makes them.
    void Restart() {
        mHarness.Stop();
        // In a helper a fatal assertion leaves just the helper, not the test that called it.
        ASSERT_TRUE(mHarness.Start());
    }

    // The end of the samples the store holds, as a sample number of the store.
    int64_t End() const { return Api()->GetReader().GetSampleInterval().mEnd; }

    // Clears the store at its last sample, as a client does before a capture at another rate.
    void Clear() {
        Tervan::Graph::StoreActions::SetDiscardDataOlderThan action;
        // The interval's end is exclusive, so the last sample is End() - 1 and the store must hold
        // at least one sample. With 4 samples held, the time passed on is that of sample 3.
        action.mDiscardOlderThan = Api()->GetSamplingConfiguration().SampleToTime(End() - 1);
        mHarness.GetStore().Dispatch(action);
    }

    // The time of the first edge of `type` after the store's sample `from`.
    GraphTime EdgeTime(Tervan::Graph::DigitalDataCollection::EdgeType type, int64_t from) const {
        // Gives the expected time independently of the trigger: it searches the store's own
        // samples and converts with the store's own configuration. Callers pass the end they noted
        // before the new capture as `from`, which keeps edges of the earlier capture out.
        const auto api = Api();
        const auto reader = api->GetReader();
        const auto edge = Tervan::Graph::DigitalDataCollection::Reader::FindNextEdge(reader.IteratorAt(from),
                                                                                    reader.End(), type);
        EXPECT_NE(edge, reader.End()) << "the store holds no such edge";
        return api->GetSamplingConfiguration().SampleToTime(edge.GetSampleNumber());
    }

    // The end of the data interval the store shows.
    GraphTime ShownEnd() {
        // Actions reach the state through a queue, so the interval is read once those already
        // queued have been worked off.
        mHarness.WaitForQueuedActions();
        return mHarness.GetStateAs<Tervan::Graph::DigitalStoreState>()->mDataInterval.mEnd;
    }

private:
    // Each call fetches an API object of its own from the kernel and casts it to the store's type;
    // the caller owns it and should keep it as long as it works with it.
    std::unique_ptr<Tervan::Graph::DigitalStoreApi> Api() const {
        return Tervan::UniquePtrCast<Tervan::Graph::DigitalStoreApi>(mHarness.GetKernel().GetApi());
    }

    Trigger& mTrigger;
    size_t mChannel;
    bool mConnected;
    // Mutable because End and EdgeTime are const but reach the kernel through the harness.
    mutable NodeHarness mHarness;
};

// The edge type of the store's collection, for EdgeTime. The settings have an edge type of their
// own with the values Rising and Falling.
constexpr auto kRising = Tervan::Graph::DigitalDataCollection::EdgeType::LowToHigh;

// ---- State record and its JSON form

std::string ToJson(const Tervan::ConvertableObject& object) {
    // The converter gets a registry in which the test has registered nothing, so the nested
    // settings and times must convert without help from here.
    DigitalTriggerStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    return Tervan::JsonToString(converter.ToJson(object, registry), false);
}

std::unique_ptr<Tervan::ConvertableObject> FromJson(const std::string& text) {
    DigitalTriggerStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    const auto document = TestSupport::Parse(text);
    return converter.FromJson(document, registry);
}

// The whole text is compared, so the order of the keys is part of the test, not just their values.
// A default record holds an Edge trigger for the falling edge of channel 0, disabled and with id
// 0.
TEST(DigitalTriggerStateTest, DefaultRecordPutsSettingsFirstAndTypeLast) {
    const DigitalTriggerState state;
    EXPECT_EQ(state.GetTypeId().GetName(), "Tervan::Graph::DigitalTriggerState");
    EXPECT_EQ(ToJson(state),
              R"({"digitalTriggerSettings":{"id":0,"enabled":false,"trigger":{"triggerType":"Edge","edgeChannel":0,)"
              R"("edgeType":"Falling","bitStatesRequiredDuringEdge":{}}},)"
              R"("samplingConfiguration":{"sampleRate":0.0,"sampleZeroTime":{"unixTimeMilliseconds":0.0,)"
              R"("fractionalMilliseconds":0.0}},"name":"unnamed","category":"Node","memoryBytes":0,)"
              R"("executionState":"Invalid","executionPriority":0,"apiProvided":null,"apisAccepted":null,)"
              R"("inputPorts":{},"outputPorts":{},"serializationStatus":null,"latestTimesProcessed":[],)"
              R"("type":"Tervan::Graph::DigitalTriggerState"})");
}

// The required levels are given with channel 10 before channel 2, and these numbers tell the
// orders apart: as numbers 2 comes first, as text "10" would.
DigitalTriggerState PulseState() {
    DigitalTriggerState state;
    state.mSettings = *PulseSettings(Settings::PulseType::Positive, 1e-6, 3e-6, 4, {{10, kLow}, {2, kHigh}});
    state.mSamplingConfiguration = Stream();
    state.mName = "trigger";
    state.mLatestTimesProcessed[Port{"in", 4}] = Stream().SampleToTime(1000);
    return state;
}

TEST(DigitalTriggerStateTest, PulseLevelsAreWrittenInAscendingChannelOrderAndReadBack) {
    const DigitalTriggerState state = PulseState();
    const std::string json = ToJson(state);
    EXPECT_NE(json.find(R"("trigger":{"triggerType":"Pulse","pulseChannel":4,"pulseType":"Positive",)"
                        R"("durationRange":{"begin":0.000001,"end":0.000003},)"
                        R"("bitStatesRequiredDuringPulse":{"2":"High","10":"Low"}})"),
              std::string::npos)
        << json;

    // Reading the text back must give the same record, including the times by port, which the
    // default record leaves empty.
    const auto read = FromJson(json);
    // typeid demands exactly this type, where the dynamic_cast below would also accept a derived
    // one.
    ASSERT_EQ(typeid(*read), typeid(DigitalTriggerState));
    const auto& copy = dynamic_cast<const DigitalTriggerState&>(*read);
    EXPECT_EQ(copy.mSettings, state.mSettings);
    EXPECT_EQ(copy.mName, "trigger");
    EXPECT_EQ(copy.mSamplingConfiguration, state.mSamplingConfiguration);
    EXPECT_EQ(copy.mLatestTimesProcessed, state.mLatestTimesProcessed);
    // Writing the copy again covers the fields that are not compared one by one above.
    EXPECT_EQ(ToJson(copy), json);
}

TEST(DigitalTriggerStateTest, CloneIsTheWholeRecordWithItsOwnMap) {
    const DigitalTriggerState state = PulseState();
    // Clones through the base type, as code that knows just NodeState does. The cast below
    // succeeds only if the clone is the full derived record and not a copy of its base part.
    const std::shared_ptr<Tervan::Redux::State> clone = static_cast<const Tervan::Graph::NodeState&>(state).Clone();
    auto* copy = dynamic_cast<DigitalTriggerState*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetTypeId(), DigitalTriggerState::TypeId());
    EXPECT_EQ(copy->mSettings, state.mSettings);
    EXPECT_EQ(ToJson(*copy), ToJson(state));

    // Changing a level in the clone must leave the original at High; a map shared by the two would
    // show Low in both.
    std::get<Settings::Pulse>(copy->mSettings.mTrigger).mBitStatesRequiredDuringPulse[2] = kLow;
    EXPECT_EQ(std::get<Settings::Pulse>(state.mSettings.mTrigger).mBitStatesRequiredDuringPulse.at(2), kHigh);
}

TEST(DigitalTriggerStateTest, FromJsonRefusesDocumentsOfAnotherShape) {
    using TestSupport::Kind;
    const std::string valid = ToJson(PulseState());
    // Each case changes one place in a document that is otherwise valid, so the refusal can be put
    // down to that place. A settings value that is not an object fails the schema check, while a
    // wrong value inside the settings fails later with a runtime error that tells its cause.
    const std::vector<TestSupport::Mutation> cases{
        {"/type", R"("Tervan::Graph::AnalogTriggerState")", Kind::Runtime, "unexpected type id"},
        {"/type", "7", Kind::Runtime, "json value is not a string"},
        {"/type", nullptr, Kind::Runtime, "json value is not a string"},
        {"/digitalTriggerSettings", nullptr, Kind::SchemaInvalid, "json schema invalid"},
        {"/digitalTriggerSettings", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/digitalTriggerSettings/trigger/triggerType", R"("Wave")", Kind::Runtime, "No such value"},
        {"/digitalTriggerSettings/trigger/bitStatesRequiredDuringPulse/2", R"("Hi")", Kind::Runtime, "No such value"},
        {"/digitalTriggerSettings/enabled", "1", Kind::Runtime, "json value is not an bool"},
        {"/latestTimesProcessed", nullptr, Kind::Runtime, "json value is not an array"},
    };
    for (const auto& c : cases) {
        const auto document = TestSupport::Mutated(valid, c.pointer, c.replacement);
        DigitalTriggerStateJsonConverter converter;
        Tervan::ConverterRegistry registry;
        TestSupport::ExpectRefused([&] { converter.FromJson(document, registry); }, c.kind, c.message,
                                   TestSupport::Context(c.pointer, c.replacement));
    }
}

// NodeState is the base of the trigger's state. The converter accepts it by its parameter type and
// must notice the wrong record itself.
TEST(DigitalTriggerStateTest, ToJsonOfAnotherRecordIsABadCast) {
    EXPECT_THROW(ToJson(Tervan::Graph::NodeState()), std::bad_cast);
}

// ---- The node kind

TEST(DigitalTriggerNodeTest, InitialStateDeclaresSixteenChannelsAndListsItsConverters) {
    // Nothing is attached or started here, so this is the state the node declares by itself, with
    // Invalid as its execution state.
    NodeHarness harness(std::make_unique<DigitalTriggerNode>());
    EXPECT_EQ(harness.GetKernel().GetTypeId().GetName(), "Tervan::Graph::DigitalTriggerNode");
    const auto state = harness.GetStateAs<DigitalTriggerState>();
    ASSERT_NE(state, nullptr);
    const std::string json = harness.GetStateJson();
    EXPECT_NE(json.find(R"("inputPorts":)"), std::string::npos);
    const auto& in = state->mInputPorts.at("in");
    EXPECT_EQ(in.mLength, 16u);
    EXPECT_EQ(in.mSupportedDataTypes, std::vector<std::string>{"Tervan::Graph::DigitalData"});
    const auto& settings = state->mInputPorts.at("settings");
    EXPECT_EQ(settings.mLength, 1u);
    EXPECT_EQ(settings.mSupportedDataTypes, (std::vector<std::string>{"Tervan::Graph::DigitalTriggerSettingsData",
                                                                      "Tervan::Graph::SamplingConfigurationData"}));
    const auto& out = state->mOutputPorts.at("out");
    EXPECT_EQ(out.mLength, 100u);
    EXPECT_EQ(out.mSupportedDataTypes, std::vector<std::string>{"Tervan::Graph::DigitalTriggerResultData"});
    EXPECT_EQ(state->mName, "unnamed");
    EXPECT_EQ(state->mExecutionState, NodeExecutionState::Invalid);
    EXPECT_TRUE(json.ends_with(R"("latestTimesProcessed":[],"type":"Tervan::Graph::DigitalTriggerState"})")) << json;

    // The names are compared as a list, so a change in the order of the converters fails the test
    // as a missing one does.
    std::vector<std::string> names;
    for (const auto& converter : harness.GetKernel().GetConverters()) {
        names.push_back(converter->GetTypeName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Tervan::Graph::DigitalTriggerSettingsData",
                                               "Tervan::Graph::DigitalTriggerResultData",
                                               "Tervan::Graph::DigitalTriggerState"}));
}

// The node starts with at least one channel, the settings input and one output. The lone channel
// is number 5, which shows that channel 0 is not needed.
TEST(DigitalTriggerNodeTest, RunsWithAChannelOneSettingsInputAndAnOutput) {
    struct Case {
        const char* description;
        std::vector<size_t> channels;
        bool settings;
        bool output;
        bool valid;
    };
    const std::vector<Case> cases{
        {"nothing attached", {}, false, false, false},
        {"no channel", {}, true, true, false},
        {"no settings", {0}, false, true, false},
        {"no output", {0}, true, false, false},
        {"one channel", {5}, true, true, true},
        {"every channel", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true, true, true},
    };
    for (const auto& c : cases) {
        NodeHarness harness(std::make_unique<DigitalTriggerNode>());
        for (const size_t channel : c.channels) {
            harness.AttachInput("in", channel);
        }
        if (c.settings) {
            harness.AttachInput("settings");
        }
        if (c.output) {
            // Index 99 is the last of the 100 outputs the node declares.
            harness.AttachOutput("out", 99);
        }
        EXPECT_EQ(harness.Start(), c.valid) << c.description;
    }
}

// ---- Edge search

struct EdgeCase {
    // The chunks of a channel follow one another without a gap, so `expected` counts samples
    // across them: with "LLLL" and "HHHH" the rising edge is at sample 4. An empty `expected`
    // means that no result may be sent.
    const char* description;
    Settings::EdgeType type;
    std::vector<std::string> trigger; // chunks of channel 0
    std::vector<std::string> other;   // chunks of channel 1
    Levels required;
    Samples expected;
};

// An edge is at the first sample of the new level, and the required levels are read at that
// sample. That is why channel 0 may be required High on its own rising edge. In the case that
// rejects the first edge, the falling edges are at 2, 6 and 10; channel 1 is Low at 2 and High at
// 6, so 6 is the result.
TEST(DigitalTriggerNodeTest, EdgeSearchFindsTheFirstEdgeThatMeetsTheRequiredLevels) {
    const std::vector<EdgeCase> cases{
        {"first rising edge", Settings::EdgeType::Rising, {"LLLHHLLH"}, {}, {}, {3}},
        {"first falling edge", Settings::EdgeType::Falling, {"LLLHHLLH"}, {}, {}, {5}},
        {"a level at the start is no edge", Settings::EdgeType::Rising, {"HHLLH"}, {}, {}, {4}},
        {"edge between chunks", Settings::EdgeType::Rising, {"LLLL", "HHHH"}, {}, {}, {4}},
        {"no edge", Settings::EdgeType::Falling, {"LLLL", "LLL"}, {}, {}, {}},
        {"other level rejects the first edge",
         Settings::EdgeType::Falling,
         {"HHLLHHLLHHLL"},
         {"HHLLHHHHHHHH"},
         {{1, kHigh}},
         {6}},
        {"required Low", Settings::EdgeType::Rising, {"LHLHLHLH"}, {"HHHLLLLL"}, {{1, kLow}}, {3}},
        {"trigger channel required itself", Settings::EdgeType::Rising, {"LHLH"}, {}, {{0, kHigh}}, {1}},
        {"a required channel without a pipe is not tested", Settings::EdgeType::Rising, {"LH"}, {}, {{9, kHigh}}, {1}},
        {"no edge meets the levels", Settings::EdgeType::Rising, {"LHLHLH"}, {"LLLLLL"}, {{1, kHigh}}, {}},
        {"one result per arming", Settings::EdgeType::Rising, {"LHLHLH", "LHLH"}, {}, {}, {1}},
    };
    for (const auto& c : cases) {
        Trigger trigger;
        trigger.Configure();
        trigger.PushSettings(EdgeSettings(c.type, 0, c.required));
        for (const auto& levels : c.trigger) {
            trigger.Push(0, Chunk(levels));
        }
        // Where `other` is empty, channel 1 has a configuration but no samples. The search must
        // not wait for it, since the required levels of those cases do not name it.
        for (const auto& levels : c.other) {
            trigger.Push(1, Chunk(levels));
        }
        trigger.Run();
        EXPECT_EQ(trigger.Triggers(41), c.expected) << c.description;
    }
}

// The edge is in the second chunk: 7 samples and then 3 Low ones put it at sample 10, or 10
// microseconds after the start. A time counted from the start of its chunk would be 3
// microseconds.
TEST(DigitalTriggerNodeTest, ResultCarriesTheTimeOfTheEdgeSample) {
    Trigger trigger;
    trigger.Configure();
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Push(0, Chunk("LLLLLLL"));
    trigger.Push(0, Chunk("LLLH"));
    trigger.Run();
    const auto sent = trigger.mHarness.TakeOutput("out", 0);
    ASSERT_EQ(sent.size(), 1u);
    const auto& result = static_cast<const DigitalTriggerResultData&>(*sent[0]);
    EXPECT_EQ(result.mId, 41u) << "results carry the id of their settings";
    EXPECT_NEAR(result.mTriggerTime - ZeroTime(), 10e-6, 1e-15);
}

// Channel 1 first holds samples 0 to 4, so its level at the edge is unknown, which is neither a
// match nor a mismatch. The edge stays a candidate until the next chunk brings sample 5.
TEST(DigitalTriggerNodeTest, EdgeWaitsForTheRequiredChannelsData) {
    Trigger trigger;
    trigger.Configure();
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
    trigger.Push(0, Chunk("LLLLLHHH"));
    trigger.Push(1, Chunk("LLLLL"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{}) << "channel 1 does not reach sample 5 yet";

    trigger.Push(1, Chunk("H"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{5});
}

// ---- Pulse search

TEST(DigitalTriggerNodeTest, PulseWidthMustLieWithinTheBounds) {
    struct Case {
        const char* description;
        Settings::PulseType type;
        double begin;
        double end;
        std::string levels;
        Samples expected;
    };
    // In the negative case the Low runs are 1, 4 and 2 samples wide, at 1, 4 and 10. The bounds
    // take 2 and 3, so the run at 10 is the first to fit. A level present from sample 0 has no
    // edge that starts it and so gives no width, even when it ends later.
    const std::vector<Case> cases{
        {"width 1 of [1, 3)", Settings::PulseType::Positive, 1e-6, 3e-6, "LLHLLL", {2}},
        {"width 2 of [1, 3)", Settings::PulseType::Positive, 1e-6, 3e-6, "LLHHLL", {2}},
        {"width 3 is past the bound", Settings::PulseType::Positive, 1e-6, 3e-6, "LLHHHLL", {}},
        {"a wider pulse first", Settings::PulseType::Positive, 1e-6, 3e-6, "LHHHHLLHHLL", {7}},
        {"negative pulse", Settings::PulseType::Negative, 2e-6, 4e-6, "HLHHLLLLHHLLH", {10}},
        {"bounds rounded outwards", Settings::PulseType::Positive, 1.5e-6, 2.5e-6, "LHHHLHHL", {5}},
        {"a pulse at the start is not measured", Settings::PulseType::Positive, 1e-6, 9e-6, "HHLLLLLLL", {}},
        {"reversed bounds accept nothing", Settings::PulseType::Positive, 3e-6, 1e-6, "LHHLHLHHHL", {}},
    };
    for (const auto& c : cases) {
        Trigger trigger;
        trigger.Configure();
        trigger.PushSettings(PulseSettings(c.type, c.begin, c.end));
        trigger.Push(0, Chunk(c.levels));
        trigger.Run();
        EXPECT_EQ(trigger.Triggers(42), c.expected) << c.description;
    }
}

// The required level counts from the pulse's first sample up to, but not including, the sample
// that ends it. Channel 1 may therefore be Low at 0 and 1, and again from 5 on, but not at 4.
TEST(DigitalTriggerNodeTest, RequiredChannelMustHoldItsLevelForThePulse) {
    struct Case {
        const char* description;
        std::string other;
        Samples expected;
    };
    // A 3-sample pulse at samples 2 to 4, ended at sample 5.
    const std::vector<Case> cases{
        {"steady", "LLHHHHHH", {2}},
        {"changes during the pulse", "LLHHLHHH", {}},
        {"changes at the pulse's end sample", "LLHHHLLL", {2}},
        {"wrong level", "HHLLLLLL", {}},
    };
    for (const auto& c : cases) {
        Trigger trigger;
        trigger.Configure();
        // A width of 3 lies within these bounds, which leaves the decision to channel 1.
        trigger.PushSettings(PulseSettings(Settings::PulseType::Positive, 1e-6, 5e-6, 0, {{1, kHigh}}));
        trigger.Push(0, Chunk("LLHHHLLL"));
        trigger.Push(1, Chunk(c.other));
        trigger.Run();
        EXPECT_EQ(trigger.Triggers(), c.expected) << c.description;
    }
}

TEST(DigitalTriggerNodeTest, UnendedPulseIsMeasuredOnceItsEndArrives) {
    Trigger trigger;
    trigger.Configure();
    // These bounds accept a width of exactly 3 samples.
    trigger.PushSettings(PulseSettings(Settings::PulseType::Positive, 3e-6, 4e-6));
    trigger.Push(0, Chunk("LLLHH"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{});
    // The pulse now has 4 samples, at 3 to 6, and is already too wide, but without its end there
    // is still nothing to report.
    trigger.Push(0, Chunk("HH"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{}) << "still not ended";
    trigger.Push(0, Chunk("LLL"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{}) << "4 samples wide: past the bound";

    Trigger second;
    second.Configure();
    second.PushSettings(PulseSettings(Settings::PulseType::Positive, 3e-6, 4e-6));
    second.Push(0, Chunk("LLLHH"));
    second.Run();
    // One more High sample makes the pulse 3 wide, at 3 to 5, and the Low after it ends it. The
    // result is its start, which lies in an earlier chunk and an earlier pass than its end.
    second.Push(0, Chunk("HLL"));
    second.Run();
    EXPECT_EQ(second.Triggers(), Samples{3});
}

// The bounds are in seconds and need the channel's rate to become samples. Here the settings come
// first, so the bounds must be worked out again when the rate arrives.
TEST(DigitalTriggerNodeTest, PulseBoundsFollowThePulseChannelsRate) {
    Trigger trigger;
    trigger.PushSettings(PulseSettings(Settings::PulseType::Positive, 1e-6, 3e-6));
    trigger.Run();
    trigger.Push(0, Chunk("LHHL"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{}) << "a chunk before the configuration is dropped";

    // Had the dropped chunk been counted, the pulse would start at sample 5 and not at 1. Channel
    // 1 stays without a configuration, which does not hold up a search that does not need it.
    trigger.Configure({0});
    trigger.Push(0, Chunk("LHHL"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{1}) << "the bounds were taken again with the rate";
}

// ---- Progress

TEST(DigitalTriggerNodeTest, ProgressReportsTheEndOfEachConfiguredChannelsData) {
    Trigger trigger({0, 1, 2});
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Run();
    EXPECT_TRUE(trigger.Progress().empty()) << "a pass without data reports nothing";

    trigger.Push(0, Chunk("LLLL"));
    trigger.Run();
    EXPECT_TRUE(trigger.Progress().empty()) << "a dropped chunk is no progress";

    trigger.Push(0, Configuration());
    // A channel without samples reports its start, the zero time, whatever its rate.
    trigger.Push(1, Configuration(2e6));
    trigger.Run();
    trigger.Push(0, Chunk("LLLLLLLL"));
    trigger.Run();
    const auto progress = trigger.Progress();
    ASSERT_EQ(progress.size(), 2u) << "every configured channel, whether it took data or not";
    EXPECT_NEAR(progress.at(Port{"in", 0}) - ZeroTime(), 8e-6, 1e-15);
    EXPECT_NEAR(progress.at(Port{"in", 1}) - ZeroTime(), 0.0, 1e-15);

    // Sample 8 of the old time line is the end of the 8 samples held, so this record changes
    // nothing and the progress stays at 8 microseconds.
    trigger.Push(0, Configuration(kRate, Stream().SampleToTime(8)));
    trigger.Run();
    EXPECT_NEAR(trigger.Progress().at(Port{"in", 0}) - ZeroTime(), 8e-6, 1e-15)
        << "a record that puts the next sample where the data ended goes on";
    trigger.Push(0, Configuration());
    trigger.Run();
    EXPECT_NEAR(trigger.Progress().at(Port{"in", 0}) - ZeroTime(), 0.0, 1e-15)
        << "a record puts the samples after it at its sample zero";
}

// A capture at another rate reaches the trigger only once the store that feeds it was cleared. The trigger, which no
// client can clear, drops the samples it holds on that input and goes on where they ended, as the cleared store does:
// it fires on the new data at the time the store gives it. A candidate found in the dropped samples goes with them,
// even where the level it waits for arrives before the new data (channel 1 lags here).
TEST(DigitalTriggerNodeTest, ACaptureAtAnotherRateDropsTheHeldSamplesAndGoesOnWhereTheyEnded) {
    Trigger trigger({0, 1});
    StoreInFront first(trigger, 0);
    StoreInFront second(trigger, 1);
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
    first.Push(Configuration());
    first.Push(Chunk("LLLH"));
    second.Push(Configuration());
    second.Push(Chunk("HH"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{}) << "the edge at 3 waits for channel 1";

    // Noted before the clear, so that EdgeTime finds the edge of the new capture. The store goes
    // on with its numbering: the new samples start at 4 and the edge is at 6.
    const int64_t from = first.End();
    first.Clear();
    // Starts before the first record at the new rate, so that text printed while either node takes
    // it in would show in the comparison at the end.
    TestSupport::StdoutCapture capture;
    first.Push(Configuration(2 * kRate));
    first.Push(Chunk("LLHH"));
    // These are samples 2 and 3 of channel 1. High at 3 is just what the edge at 3 was waiting
    // for, but channel 0 has dropped its samples by now, so that edge must not fire.
    second.Push(Chunk("HH"));
    second.Clear();
    second.Push(Configuration(2 * kRate));
    // Eight samples at 2 MHz cover the time from 4 to 8 microseconds, so channel 1 reaches the new
    // edge at 5.
    second.Push(Chunk(Repeat("H", 8)));
    trigger.Run();
    const auto times = trigger.TriggerTimes();
    ASSERT_EQ(times.size(), 1u);
    // The first check holds the trigger against the store, the second both of them against a
    // worked-out time. An error that the two nodes share would pass the first alone.
    EXPECT_NEAR(times[0] - first.EdgeTime(kRising, from), 0.0, 1e-12);
    EXPECT_NEAR(times[0] - ZeroTime(), 5e-6, 1e-12) << "the third sample at 2 MHz after the 4 held at 1 MHz";
    EXPECT_NEAR(trigger.Progress().at(Port{"in", 0}) - first.ShownEnd(), 0.0, 1e-12);
    EXPECT_EQ(capture.Text(), "") << "nothing is refused";
}

// A Start gives every channel a new collection numbered from 0, which goes on where the channel's data ended; the
// stores that feed the channels, restarted with the graph, say their time line again ahead of what they send next. A
// capture after any number of restarts is timed as the store times it, at the rate it had and at another one once the
// stores were cleared, and so it is when the trigger alone restarted (a new pipe on its settings or its output).
TEST(DigitalTriggerNodeTest, ACaptureAfterRestartsIsTimedAsTheStoreTimesIt) {
    struct Case {
        const char* what;
        int restarts;
        bool stores;
        double rate;
        bool clear;
        // The edge after the restarts, from the epoch of the stream.
        double seconds;
    };
    // Both channels hold 61 samples before the restarts, and the edge is the sixth sample of the
    // new chunk. At the same rate that is sample 66, or 66 microseconds; at 2 MHz it is 61 + 5 *
    // 0.5 = 63.5.
    const Case cases[] = {
        {"one restart of the graph, the same rate", 1, true, kRate, false, 66e-6},
        {"two restarts of the graph, the same rate", 2, true, kRate, false, 66e-6},
        {"three restarts of the graph, the same rate", 3, true, kRate, false, 66e-6},
        {"one restart of the graph, another rate after a clear", 1, true, 2 * kRate, true, 63.5e-6},
        {"two restarts of the graph, another rate after a clear", 2, true, 2 * kRate, true, 63.5e-6},
        {"two restarts of the trigger alone", 2, false, kRate, false, 66e-6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Trigger trigger({0, 1});
        StoreInFront first(trigger, 0);
        StoreInFront second(trigger, 1);
        first.Push(Configuration());
        // The 30 rising edges in here must give no result later. The chunk ends Low, as the next
        // one begins, so the seam adds no edge.
        first.Push(Chunk(Repeat("LH", 30) + "L"));
        second.Push(Configuration());
        second.Push(Chunk(Repeat("L", 61)));
        trigger.Run();

        for (int restart = 0; restart < c.restarts; ++restart) {
            trigger.mHarness.Stop();
            // The stores restart while the trigger is stopped, as when the whole graph restarts.
            // Otherwise the trigger restarts between stores that keep running and do not announce
            // their time line anew.
            if (c.stores) {
                first.Restart();
                second.Restart();
            }
            ASSERT_TRUE(trigger.mHarness.Start());
        }
        const int64_t from = first.End();
        if (c.clear) {
            first.Clear();
            second.Clear();
        }
        // The settings come after the restarts, so up to here the trigger was not armed and the
        // earlier edges could not use up its one result.
        trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
        first.Push(Configuration(c.rate));
        first.Push(Chunk("LLLLLHHH"));
        second.Push(Configuration(c.rate));
        second.Push(Chunk(Repeat("H", 8)));
        trigger.Run();
        const auto times = trigger.TriggerTimes();
        ASSERT_EQ(times.size(), 1u);
        EXPECT_NEAR(times[0] - first.EdgeTime(kRising, from), 0.0, 1e-12);
        EXPECT_NEAR(times[0] - ZeroTime(), c.seconds, 1e-12);
        EXPECT_NEAR(trigger.Progress().at(Port{"in", 0}) - first.ShownEnd(), 0.0, 1e-12);
    }
}

// A trigger whose input is connected to a store's output only after the store's first capture (first on a graph input
// that nothing feeds; a RemovePipe and an AddPipe move it, which restart both nodes) holds nothing of the store's time
// line: the store says it ahead of what it sends after that restart, so the trigger times the next capture, or the
// rest of the running one, as the store does, also after another restart of the graph.
TEST(DigitalTriggerNodeTest, ATriggerConnectedAfterACaptureTimesAsTheStoreDoes) {
    struct Case {
        const char* what;
        int laterRestarts;
        // A new capture after the connection, or the running one going on.
        bool newCapture;
    };
    const Case cases[] = {
        {"a capture after the connection", 0, true},
        {"a capture after the connection and a restart of the graph", 1, true},
        {"the running capture going on", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Trigger trigger({0});
        // The trigger gets none of the 61 samples pushed next, nor their configuration. The time
        // of 66 microseconds expected below therefore has to come from what the store sends after
        // its restart.
        StoreInFront store(trigger, 0, false);
        store.Push(Configuration());
        store.Push(Chunk(Repeat("LH", 30) + "L"));

        store.Connect();
        trigger.mHarness.Stop();
        store.Restart();
        ASSERT_TRUE(trigger.mHarness.Start());
        for (int restart = 0; restart < c.laterRestarts; ++restart) {
            trigger.mHarness.Stop();
            store.Restart();
            ASSERT_TRUE(trigger.mHarness.Start());
        }
        const int64_t from = store.End();
        trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
        // In the running capture no configuration is pushed again. The trigger would drop the
        // chunk for want of one if the store did not send its time line first.
        if (c.newCapture) {
            store.Push(Configuration());
        }
        store.Push(Chunk("LLLLLHHH"));
        trigger.Run();
        const auto times = trigger.TriggerTimes();
        ASSERT_EQ(times.size(), 1u);
        EXPECT_NEAR(times[0] - store.EdgeTime(kRising, from), 0.0, 1e-12);
        EXPECT_NEAR(times[0] - ZeroTime(), 66e-6, 1e-12);
        EXPECT_NEAR(trigger.Progress().at(Port{"in", 0}) - store.ShownEnd(), 0.0, 1e-12);
    }
}

// ---- The search keeps up with the data

TEST(DigitalTriggerNodeTest, OnePassWorksThroughEveryEdgeOfItsData) {
    Trigger trigger;
    trigger.Configure();
    // 100 rising edges at samples 1, 3, 5, ...; channel 1 is High only at the last of them.
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
    trigger.Push(0, Chunk(Repeat("LH", 100)));
    trigger.Push(1, Chunk(Repeat("L", 199) + "H"));
    EXPECT_EQ(trigger.Run(), 1u);
    EXPECT_EQ(trigger.Triggers(), Samples{199});
}

TEST(DigitalTriggerNodeTest, NewSettingsDropTheQueuedCandidates) {
    Trigger trigger;
    trigger.Configure();
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
    // This chunk has 34 samples with rising edges at 5 and 31.
    trigger.Push(0, Chunk("LLLLLH" + Repeat("L", 25) + "HLL"));
    trigger.Run();
    // The edge at 5 waits for channel 1; new settings ask for Low instead.
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kLow}}));
    trigger.Run();
    // Channel 1 is Low at 5 as well, so a candidate kept from the earlier settings would meet the
    // new level and give 5.
    trigger.Push(1, Chunk(Repeat("L", 34)));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{31}) << "the edge at 5 was found under the earlier settings";
}

TEST(DigitalTriggerNodeTest, RefusedSettingsLeaveTheCurrentOnesInForce) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* description;
        double begin;
        double end;
    };
    // The last case is finite and positive but too large: 1e14 seconds at 1e6 samples per second
    // are 1e20 samples, while a signed 64-bit number ends near 9.2e18.
    const std::vector<Case> cases{
        {"negative begin", -1e-6, 3e-6},
        {"negative end", 1e-6, -3e-6},
        {"infinite end", 1e-6, inf},
        {"begin not a number", nan, 3e-6},
        {"end beyond 64 bits of samples", 0.0, 1e14},
    };
    for (const auto& c : cases) {
        Trigger trigger;
        trigger.Configure();
        trigger.PushSettings(PulseSettings(Settings::PulseType::Positive, 1e-6, 3e-6));
        trigger.Push(0, Chunk("LLHHHHHL"));
        trigger.Run();
        EXPECT_EQ(trigger.Triggers(), Samples{}) << c.description << ": 5 samples wide";
        // Enabled Edge settings would trigger at sample 10; the refused record must change nothing.
        auto refused = PulseSettings(Settings::PulseType::Negative, c.begin, c.end);
        // An id of its own, so that a result found with the refused settings would fail the check
        // for id 42 below.
        refused->mId = 7;
        trigger.PushSettings(refused);
        // The first chunk has 8 samples, so this pulse covers samples 10 and 11. Its width of 2
        // fits the bounds that were in force before.
        trigger.Push(0, Chunk("LLHHLL"));
        trigger.Run();
        EXPECT_EQ(trigger.Triggers(42), Samples{10}) << c.description;
    }
}

// The state shows the settings the node searches with, from the pass that takes them on, also once it has fired;
// settings it refuses leave the state as it was, and a published state never changes.
TEST(DigitalTriggerNodeTest, TheStateShowsTheSettingsItIsArmedWith) {
    Trigger trigger({0, 1, 2});
    trigger.Configure({0, 1, 2});
    // Holds on to the state published before the settings arrive, to compare it again after the
    // node has published a new one.
    const auto before = trigger.mHarness.GetStateAs<DigitalTriggerState>();
    EXPECT_EQ(before->mSettings, Settings());

    const auto rising = EdgeSettings(Settings::EdgeType::Rising, 2, {{1, kHigh}});
    trigger.PushSettings(rising);
    trigger.Run();
    const auto armed = trigger.mHarness.GetStateAs<DigitalTriggerState>();
    EXPECT_EQ(armed->mSettings, *rising);
    EXPECT_EQ(before->mSettings, Settings()) << "the earlier state is unchanged";
    const std::string json = trigger.mHarness.GetStateJson();
    EXPECT_NE(json.find(R"("digitalTriggerSettings":{"id":41,"enabled":true,"trigger":{"triggerType":"Edge",)"
                        R"("edgeChannel":2,"edgeType":"Rising","bitStatesRequiredDuringEdge":{"1":"High"}}})"),
              std::string::npos)
        << json;

    // Fired, it still shows what it fired on.
    trigger.Push(1, Chunk("HHHH"));
    trigger.Push(2, Chunk("LLHH"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(41), Samples{2});
    EXPECT_EQ(trigger.mHarness.GetStateAs<DigitalTriggerState>()->mSettings, *rising);

    // Refused settings change nothing; of several in one pass the last taken shows.
    trigger.PushSettings(PulseSettings(Settings::PulseType::Positive, -1e-6, 3e-6));
    trigger.Run();
    EXPECT_EQ(trigger.mHarness.GetStateAs<DigitalTriggerState>()->mSettings, *rising);
    const auto pulse = PulseSettings(Settings::PulseType::Negative, 1e-6, 4e-6, 1, {{0, kLow}});
    // Three records follow in one pass: disabled ones, pulse settings and refused ones. The pulse
    // settings must show, which rules out both the first record and the last one pushed.
    auto disabled = EdgeSettings(Settings::EdgeType::Falling, 3);
    disabled->mEnabled = false;
    trigger.PushSettings(disabled);
    trigger.PushSettings(pulse);
    trigger.PushSettings(PulseSettings(Settings::PulseType::Positive, 1e-6, std::numeric_limits<double>::infinity()));
    trigger.Run();
    EXPECT_EQ(trigger.mHarness.GetStateAs<DigitalTriggerState>()->mSettings, *pulse);
    // Disabled settings are taken and shown like others, although the node does not search with
    // them.
    trigger.PushSettings(disabled);
    trigger.Run();
    EXPECT_EQ(trigger.mHarness.GetStateAs<DigitalTriggerState>()->mSettings, *disabled);
}

// Covers a refused rate on a channel that has no configuration yet, which stays without one, and
// on a channel that has one, which keeps its rate and its count.
TEST(DigitalTriggerNodeTest, RefusedRatesLeaveTheChannelsConfiguration) {
    for (const double rate :
         {0.0, -1e6, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Trigger trigger({0});
        trigger.Push(0, Configuration(rate));
        trigger.Push(0, Chunk("LLLL"));
        trigger.Run();
        EXPECT_TRUE(trigger.Progress().empty()) << rate << ": never configured, so the chunk was dropped";

        trigger.Configure({0});
        trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
        trigger.Push(0, Chunk("LL"));
        // The refused record stands between two chunks in the same pass. The edge must be at 3,
        // counted over both; a record that restarted the numbering would put it at 1.
        trigger.Push(0, Configuration(rate));
        trigger.Push(0, Chunk("LH"));
        trigger.Run();
        EXPECT_EQ(trigger.Triggers(), Samples{3}) << rate << ": counted at the earlier rate";
        EXPECT_NEAR(trigger.Progress().at(Port{"in", 0}) - ZeroTime(), 4e-6, 1e-15) << rate;
    }
}

TEST(DigitalTriggerNodeTest, BoundsBeyondSixtyFourBitsAtALaterRateSaturate) {
    Trigger trigger({0});
    // Fits while the channel has no rate; at 1e9 samples per second its end no longer fits 64 bits.
    trigger.PushSettings(PulseSettings(Settings::PulseType::Positive, 1e-9, 1e11));
    trigger.Run();
    trigger.Push(0, std::make_shared<const SamplingConfigurationData>(SamplingConfiguration{1e9, ZeroTime()}, 0.0));
    trigger.Push(0, Chunk("LHHL"));
    trigger.Run();
    // Read as a raw record because Triggers assumes kRate. Sample 1 lies one nanosecond after the
    // start here.
    const auto sent = trigger.mHarness.TakeOutput("out", 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NEAR(static_cast<const DigitalTriggerResultData&>(*sent[0]).mTriggerTime - ZeroTime(), 1e-9, 1e-15);
}

// New settings allow one more result but do not move the search back or on to the newest data. The
// edges are at 1, 3 and, in the chunk pushed while disabled, at 7; after the edge at 1 the next
// result is 3.
TEST(DigitalTriggerNodeTest, NewSettingsRearmTheSearchWhereItStopped) {
    Trigger trigger;
    trigger.Configure();
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Push(0, Chunk("LHLHLL"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{1});

    auto disabled = EdgeSettings(Settings::EdgeType::Rising);
    disabled->mEnabled = false;
    trigger.PushSettings(disabled);
    trigger.Push(0, Chunk("LHLL"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{}) << "disabled";

    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{3}) << "the search goes on after the edge it sent";
}

// ---- Restarts

TEST(DigitalTriggerNodeTest, RestartSearchesTheNewDataFromItsStart) {
    Trigger trigger;
    trigger.Configure();
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
    trigger.Push(0, Chunk(Repeat("L", 50) + "H" + Repeat("L", 10)));
    trigger.Push(1, Chunk(Repeat("L", 10)));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{}) << "the edge at 50 waits for channel 1";

    trigger.mHarness.Stop();
    ASSERT_TRUE(trigger.mHarness.Start());
    // No configuration is sent after the restart, so the channels keep their rates and their time
    // lines.
    trigger.Push(0, Chunk("LLLLLHHH" + Repeat("H", 60)));
    // Channel 1 goes on from its own end, sample 10, so these 66 High samples reach up to 75 and
    // cover the edge at 66. They also cover 50, where a candidate kept over the restart would now
    // fire.
    trigger.Push(1, Chunk("HHHHHH" + Repeat("H", 60)));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{61 + 5})
        << "neither the old position nor the old candidate is kept; the new data follows the 61 samples held";
}

// The settings are not sent again after the restart. The one result they allow has been sent, so
// the new edge gives nothing until another settings record arrives.
TEST(DigitalTriggerNodeTest, TriggeredNodeStaysTriggeredAcrossARestart) {
    Trigger trigger;
    trigger.Configure();
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Push(0, Chunk("LH"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{1});
    trigger.mHarness.Stop();
    ASSERT_TRUE(trigger.mHarness.Start());
    trigger.Configure();
    trigger.Push(0, Chunk("LH"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{});
}

// ---- Channels that lag and memory

TEST(DigitalTriggerNodeTest, LaggingChannelNeitherFailsTheSearchNorLosesItsCandidate) {
    Trigger trigger({0, 1, 2});
    trigger.Configure({0, 1, 2});
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Push(0, Chunk(Repeat("H", 20) + "L"));
    trigger.Push(1, Chunk("LLLL"));
    trigger.Push(2, Chunk("LLLL"));
    EXPECT_NO_THROW(trigger.Run()) << "channels 1 and 2 end far behind the search position";

    // Channel 0 holds samples 0 to 20 by now, channels 1 and 2 just 0 to 3.
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}, {2, kHigh}}));
    trigger.Run();
    // The edge at 25 waits for channel 2 while channel 0 runs ahead with further edges and channel 1 moves on to a
    // new chunk after the one that holds sample 25.
    trigger.Push(0, Chunk("LLLLH" + Repeat("LH", 10)));
    // Puts channel 1 High at sample 25 alone: it goes on from 4, so 21 Low samples end at 24. No
    // other edge can meet the levels, and 25 can be accepted only if this chunk is still held.
    trigger.Push(1, Chunk(Repeat("L", 21) + "H" + Repeat("L", 4)));
    trigger.Run();
    // Fills channel 1 from 30 to 299 and so takes it past all the edges pushed below.
    trigger.Push(1, Chunk(Repeat("L", 270)));
    for (int i = 0; i < 5; ++i) {
        trigger.Push(0, Chunk(Repeat("LH", 20)));
        trigger.Run();
    }
    EXPECT_EQ(trigger.Triggers(), Samples{});
    // Channel 2 goes on from 4, so 296 samples take it to 299 as well. The waiting edge can be
    // decided at last.
    trigger.Push(2, Chunk(Repeat("H", 296)));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{25}) << "the candidate was checked against data that was kept for it";
}

// Chunks pushed while their weak references are kept, to see which the node still holds.
class Tracked {
public:
    // The chunk is moved on after its weak reference is noted. Tests pass a temporary, which
    // leaves the node and its queue as the holders of the chunk; a copy kept by the test would
    // make it look alive for good.
    void Push(Trigger& trigger, size_t channel, std::shared_ptr<const DigitalData> chunk) {
        mChunks.push_back(chunk);
        trigger.Push(channel, std::move(chunk));
    }
    // Whether each chunk pushed is still alive, in push order.
    std::vector<bool> Alive() const {
        std::vector<bool> alive;
        for (const auto& chunk : mChunks) {
            alive.push_back(!chunk.expired());
        }
        return alive;
    }

private:
    std::vector<std::weak_ptr<const DigitalData>> mChunks;
};

// Alive lists the chunks in push order, channel 0 and channel 1 by turns. Just the two of the last
// round may remain, so data is released on the required channel as well as on the one searched for
// edges.
TEST(DigitalTriggerNodeTest, SearchReleasesTheDataBehindIt) {
    Trigger trigger;
    trigger.Configure();
    Tracked tracked;
    // Every edge is rejected: channel 1 stays Low.
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
    for (int i = 0; i < 4; ++i) {
        tracked.Push(trigger, 0, Chunk(Repeat("LH", 10)));
        tracked.Push(trigger, 1, Chunk(Repeat("L", 20)));
        trigger.Run();
    }
    EXPECT_EQ(trigger.Triggers(), Samples{});
    EXPECT_EQ(tracked.Alive(), (std::vector<bool>{false, false, false, false, false, false, true, true}));
}

TEST(DigitalTriggerNodeTest, UnarmedNodeKeepsAWindowOfRecentData) {
    Trigger trigger({0});
    trigger.Configure({0});
    Tracked tracked;
    // Two chunks make up one window, so of seven the last two, at 5 and 6 times `half`, have to
    // stay.
    const int64_t half = kWindow / 2;
    // Alternating levels from Low, so every chunk boundary is an edge.
    for (int i = 0; i < 7; ++i) {
        tracked.Push(trigger, 0,
                     Runs(i % 2 == 0 ? Tervan::Digital::BitState_impl::Low : Tervan::Digital::BitState_impl::High,
                          {static_cast<uint64_t>(half)}));
        trigger.Run();
    }
    EXPECT_EQ(tracked.Alive(), (std::vector<bool>{false, false, false, false, false, true, true}))
        << "the last window of samples stays";

    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Falling));
    trigger.Run();
    // The falling edges at 2 and 4 times `half` were released with their chunks. The one left is
    // the seam between the two chunks that stayed.
    EXPECT_EQ(trigger.Triggers(), Samples{6 * half}) << "the search starts in the window";
}

// The unarmed window must not cut into data that came in together with a settings record. The edge
// at 10 lies far more than a window before the end of the chunk, and the settings that follow must
// still find it.
TEST(DigitalTriggerNodeTest, UnarmedNodeKeepsWhatArrivedInThePassOfItsSettings) {
    Trigger trigger({0});
    trigger.Configure({0});
    Tracked tracked;
    // A disabled settings record and a chunk larger than the window arrive in one pass.
    auto disabled = EdgeSettings(Settings::EdgeType::Rising);
    disabled->mEnabled = false;
    trigger.PushSettings(disabled);
    tracked.Push(trigger, 0, Runs(Tervan::Digital::BitState_impl::Low, {10, static_cast<uint64_t>(3 * kWindow)}));
    EXPECT_EQ(trigger.Run(), 1u);
    EXPECT_EQ(tracked.Alive(), std::vector<bool>{true});

    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{10});
}

// ---- Concurrency

TEST(DigitalTriggerNodeTest, RestartsWhilePassesRun) {
    // A pass and a restart that waited for each other would hang the test, so its time is bounded.
    Watchdog watchdog(std::chrono::seconds(60));
    Trigger trigger;
    // Rejects every edge while the passes and restarts race.
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising, 0, {{1, kHigh}}));
    std::atomic<bool> done{false};
    std::thread passes([&] {
        for (int i = 0; i < 200; ++i) {
            for (const size_t channel : {0, 1}) {
                trigger.Push(channel, Configuration());
                trigger.Push(channel, Chunk(channel == 0 ? Repeat("LH", 8) : Repeat("L", 16)));
            }
            for (int pass = 0; pass < 3; ++pass) {
                // Runs the kernel directly, pass by pass, while the other thread stops and starts
                // the node.
                trigger.mHarness.GetKernel().Execute(trigger.mHarness.GetDispatcher());
            }
        }
        // Lets the restarts end early, once there are no more passes for them to overlap.
        done = true;
    });
    // Each restart makes new collections, so a few dozen are enough to overlap many passes.
    for (int restart = 0; restart < 40 && !done; ++restart) {
        trigger.mHarness.Stop();
        EXPECT_TRUE(trigger.mHarness.Start());
        std::this_thread::yield();
    }
    // After the join one thread uses the node again, so the checks below are free of the race. The
    // run takes in what the passes left queued.
    passes.join();
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{});

    trigger.mHarness.Stop();
    ASSERT_TRUE(trigger.mHarness.Start());
    trigger.Configure();
    // How much data the node took in depends on the timing of the restarts, so the end is read
    // from its progress. The edge of "LLH" must then be two samples on, which shows that numbering
    // and search still work.
    const int64_t end = Stream().TimeToSample(trigger.Progress().at(Port{"in", 0}));
    trigger.PushSettings(EdgeSettings(Settings::EdgeType::Rising));
    trigger.Push(0, Chunk("LLH"));
    trigger.Run();
    EXPECT_EQ(trigger.Triggers(), Samples{end + 2});
}

} // namespace DigitalTriggerTesting
} // namespace
