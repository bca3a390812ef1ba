#include "graph/records/trigger/AnalogTriggerResultData.h"
#include "graph/records/trigger/AnalogTriggerResultDataJsonConverter.h"
#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "graph/records/trigger/AnalogTriggerSettingsDataJsonConverter.h"
#include "graph/state/NodeState.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "sample_data/AnalogData.h"
#include "signal_views/AnalogTriggerNode.h"
#include "signal_views/AnalogTriggerState.h"
#include "signal_views/AnalogTriggerStateJsonConverter.h"
#include "signal_views/SetSettingsPrivate.h"
#include "support/JsonTestSupport.h"
#include "support/NodeHarness.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {
// The folder's test files compile as one batch and their helpers share short names: this file's have a namespace of
// their own.
namespace AnalogTriggerTesting {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogTriggerNode;
using Tervan::Graph::AnalogTriggerResultData;
using Tervan::Graph::AnalogTriggerSettingsData;
using Tervan::Graph::AnalogTriggerState;
using Tervan::Graph::AnalogTriggerStateJsonConverter;
using Tervan::Graph::Data;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::NodeState;
using Tervan::Graph::Port;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::VectorData;
using Tervan::Graph::AnalogTriggerActions::SetSettingsPrivate;
using TestSupport::NodeHarness;
using TriggerType = AnalogTriggerSettingsData::TriggerType;

using Records = std::vector<std::shared_ptr<const Data>>;
using Samples = std::vector<int16_t>;

constexpr TriggerType kRising = TriggerType::BelowToAbove;
constexpr TriggerType kFalling = TriggerType::AboveToBelow;
constexpr TriggerType kEither = TriggerType::Either;

// A rate at which sample n lies n milliseconds after sample zero.
constexpr double kRate = 1000.0;

std::shared_ptr<const SamplingConfigurationData> Configuration(double rate = kRate, GraphTime zero = {}) {
    return std::make_shared<const SamplingConfigurationData>(SamplingConfiguration{rate, zero}, 0.0);
}

std::shared_ptr<const AnalogData> Chunk(Samples samples) {
    return std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(std::move(samples)));
}

struct SettingsSpec {
    TriggerType type = kRising;
    int16_t threshold = 5;
    // In samples at kRate.
    int64_t holdoff = 0;
    // In samples at kRate; 0 leaves auto mode off.
    int64_t timeout = 0;
    uint64_t id = 1;
    bool enabled = true;
};

// Seconds that give `samples` samples at kRate once truncated, free of rounding below the whole number.
double SecondsFor(int64_t samples) {
    return (static_cast<double>(samples) + 0.5) / kRate;
}

std::shared_ptr<AnalogTriggerSettingsData> MakeSettings(const SettingsSpec& spec) {
    auto settings = std::make_shared<AnalogTriggerSettingsData>();
    settings->mId = spec.id;
    settings->mEnabled = spec.enabled;
    settings->mTriggerType = spec.type;
    settings->mAutoMode = spec.timeout > 0;
    settings->mThreshold = spec.threshold;
    settings->mHoldoffSeconds = spec.holdoff > 0 ? SecondsFor(spec.holdoff) : 0.0;
    settings->mTimeoutSeconds = spec.timeout > 0 ? SecondsFor(spec.timeout) : 0.0;
    return settings;
}

std::shared_ptr<const AnalogTriggerSettingsData> Settings(const SettingsSpec& spec) {
    return MakeSettings(spec);
}

// A record that claims to be a chunk but is not one.
struct FakeChunk : Data {
    FakeChunk() : Data(AnalogData::TypeId()) {}
    size_t GetMemoryBytes() const override { return 0; }
};

// A result as a sample number of the stream (at a known configuration).
struct Trigger {
    int64_t sample = 0;
    bool timedOut = false;
    uint64_t id = 1;

    friend bool operator==(const Trigger&, const Trigger&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Trigger& trigger) {
        return out << "{" << trigger.sample << (trigger.timedOut ? " timeout" : " found") << " id " << trigger.id
                   << "}";
    }
};

Trigger Found(int64_t sample, uint64_t id = 1) {
    return {sample, false, id};
}

Trigger Timeout(int64_t sample, uint64_t id = 1) {
    return {sample, true, id};
}

// An analog trigger node with its two inputs and two outputs ("results-out" 0 and 4), started.
class TriggerNode {
public:
    TriggerNode() : mHarness("Tervan::Graph::AnalogTriggerNode") {
        mHarness.AttachInput("settings-in");
        mHarness.AttachInput("data-in");
        mHarness.AttachOutput("results-out", 0);
        mHarness.AttachOutput("results-out", 4);
        EXPECT_TRUE(mHarness.Start());
    }

    // Pushes the records (settings to "settings-in", the rest to "data-in") and runs one pass; the error message of
    // the pass, "" for none.
    std::string Run(const Records& records) {
        for (const auto& record : records) {
            const bool settings = record->GetTypeId() == AnalogTriggerSettingsData::TypeId();
            mHarness.Push(record, settings ? "settings-in" : "data-in");
        }
        return Execute();
    }

    std::string Execute() {
        try {
            mHarness.Execute();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // The results sent so far; both outputs must have received the very same records.
    std::vector<std::shared_ptr<const AnalogTriggerResultData>> Results() {
        const auto first = mHarness.TakeOutput("results-out", 0);
        const auto second = mHarness.TakeOutput("results-out", 4);
        EXPECT_EQ(first, second) << "every output gets the same records, shared";
        std::vector<std::shared_ptr<const AnalogTriggerResultData>> results;
        for (const auto& record : first) {
            EXPECT_EQ(record->GetTypeId(), AnalogTriggerResultData::TypeId());
            results.push_back(std::static_pointer_cast<const AnalogTriggerResultData>(record));
        }
        return results;
    }

    // The results sent so far as sample numbers, converted with `configuration`.
    std::vector<Trigger> Triggers(const SamplingConfiguration& configuration = {kRate, {}}) {
        std::vector<Trigger> triggers;
        for (const auto& result : Results()) {
            triggers.push_back({configuration.TimeToSample(result->mTriggerTime), result->mTimedOut, result->mId});
        }
        return triggers;
    }

    std::shared_ptr<const AnalogTriggerState> State() const { return mHarness.GetStateAs<AnalogTriggerState>(); }

    NodeHarness mHarness;
};

// The triggers of a search over the whole of `samples`, one sample at a time: what the node must find however the
// samples reach it.
std::vector<Trigger> ReferenceTriggers(const Samples& samples, const SettingsSpec& spec) {
    std::vector<Trigger> triggers;
    const auto count = static_cast<int64_t>(samples.size());
    const int16_t threshold = spec.threshold;
    int64_t position = 0;
    while (position < count) {
        // A fresh search: which side it waits for, and whether it has seen the near side yet.
        bool wantAbove = spec.type != kFalling;
        bool armed = true;
        if (spec.type == kRising) {
            armed = samples[position] < threshold;
        } else if (spec.type == kFalling) {
            armed = samples[position] > threshold;
        } else {
            wantAbove = samples[position] <= threshold;
        }
        std::optional<int64_t> found;
        for (int64_t i = position + 1; i < count; ++i) {
            const bool far = wantAbove ? samples[i] > threshold : samples[i] < threshold;
            if (armed && far) {
                found = i;
                break;
            }
            armed = armed || (wantAbove ? samples[i] < threshold : samples[i] > threshold);
        }
        const int64_t limit = spec.timeout > 0 ? position + spec.timeout : std::numeric_limits<int64_t>::max();
        if (found && *found <= limit) {
            triggers.push_back(Found(*found, spec.id));
            position = *found + spec.holdoff;
        } else if (limit < count) {
            triggers.push_back(Timeout(limit, spec.id));
            position = limit;
        } else {
            break;
        }
    }
    return triggers;
}

// ---- State record, its action and its JSON form

TEST(AnalogTriggerStateTest, DefaultRecordWritesSettingsFirstAndTypeLast) {
    AnalogTriggerStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    const auto document = converter.ToJson(AnalogTriggerState(), registry);
    EXPECT_EQ(TestSupport::Compact(document),
              R"({"analogTriggerSettings":{"id":0,"type":"Tervan::Graph::AnalogTriggerSettingsData","enabled":false,)"
              R"("triggerType":"BelowToAbove","autoMode":false,"threshold":0,"holdoffSeconds":0.0,)"
              R"("timeoutSeconds":0.0},"valueConfiguration":{"multiplier":0.0,"offset":0.0},)"
              R"("samplingConfiguration":{"sampleRate":0.0,"sampleZeroTime":{"unixTimeMilliseconds":0.0,)"
              R"("fractionalMilliseconds":0.0}},"name":"unnamed","category":"Node","memoryBytes":0,)"
              R"("executionState":"Invalid","executionPriority":0,"apiProvided":null,"apisAccepted":null,)"
              R"("inputPorts":{},"outputPorts":{},"serializationStatus":null,"latestTimesProcessed":[],)"
              R"("type":"Tervan::Graph::AnalogTriggerState"})");
}

TEST(AnalogTriggerStateTest, JsonRoundTripKeepsEveryPart) {
    AnalogTriggerState state;
    state.mAnalogTriggerSettings = *MakeSettings({kEither, -100, 7, 9, 42, true});
    state.mValueConfiguration.mMultiplier = 0.5;
    state.mValueConfiguration.mOffset = -3.25;
    state.mSamplingConfiguration = {2.5e6, GraphTime::FromParts({1700000000000, 0.25})};
    state.mName = "trigger";
    state.mMemoryBytes = 12;
    state.mOutputPorts["results-out"] = {1000, {"Tervan::Graph::AnalogTriggerResultData"}, {3}};
    state.mLatestTimesProcessed[Port{"data-in", 0}] = GraphTime::FromParts({5, 0.5});

    AnalogTriggerStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    const std::string text = TestSupport::Compact(converter.ToJson(state, registry));
    EXPECT_NE(text.find(R"("triggerType":"Either","autoMode":true,"threshold":-100,)"), std::string::npos) << text;

    const auto document = TestSupport::Parse(text);
    const auto object = converter.FromJson(document, registry);
    const auto& read = dynamic_cast<const AnalogTriggerState&>(*object);
    EXPECT_EQ(read.GetTypeId(), AnalogTriggerState::TypeId());
    EXPECT_EQ(read.mAnalogTriggerSettings, state.mAnalogTriggerSettings);
    EXPECT_EQ(read.mAnalogTriggerSettings.GetTypeId(), AnalogTriggerSettingsData::TypeId());
    EXPECT_EQ(read.mSamplingConfiguration, state.mSamplingConfiguration);
    EXPECT_EQ(read.mLatestTimesProcessed, state.mLatestTimesProcessed);
    EXPECT_EQ(TestSupport::Compact(converter.ToJson(read, registry)), text);
}

TEST(AnalogTriggerStateTest, FromJsonRefusesMalformedDocuments) {
    const std::string valid = [] {
        AnalogTriggerStateJsonConverter converter;
        Tervan::ConverterRegistry registry;
        return TestSupport::Compact(converter.ToJson(AnalogTriggerState(), registry));
    }();
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* description;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no type", replaced(R"(,"type":"Tervan::Graph::AnalogTriggerState")", ""), "json value is not a string"},
        {"type of another state",
         replaced(R"("type":"Tervan::Graph::AnalogTriggerState")", R"("type":"Tervan::Graph::AnalogStoreState")"),
         "unexpected type id"},
        {"no settings", R"({"type":"Tervan::Graph::AnalogTriggerState"})", "json schema invalid"},
        {"settings not an object", replaced(valid.substr(1, valid.find('}')), R"("analogTriggerSettings":7)"),
         "json schema invalid"},
        {"unknown trigger type", replaced(R"("BelowToAbove")", R"("Sideways")"), "No such value"},
        {"threshold not a number", replaced(R"("threshold":0)", R"("threshold":"0")"), "json value is not an int16_t"},
        {"no node state", replaced(R"("name":"unnamed",)", ""), "json value is not a string"},
    };
    AnalogTriggerStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    for (const auto& c : cases) {
        const auto document = TestSupport::Parse(c.text);
        try {
            converter.FromJson(document, registry);
            ADD_FAILURE() << c.description << ": nothing thrown";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.description;
        }
    }
}

TEST(AnalogTriggerStateTest, ConverterRefusesOtherRecords) {
    AnalogTriggerStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    EXPECT_THROW(converter.ToJson(NodeState(), registry), std::bad_cast);
}

TEST(AnalogTriggerStateTest, SetSettingsPrivateReplacesTheSettingsOfAClone) {
    NodeHarness harness("Tervan::Graph::AnalogTriggerNode");
    const auto before = harness.GetStateAs<AnalogTriggerState>();
    ASSERT_NE(before, nullptr);

    SetSettingsPrivate first;
    first.mSettings = *MakeSettings({kEither, -100, 0, 0, 5});
    harness.GetStore().Dispatch(first);
    SetSettingsPrivate second;
    second.mSettings = *MakeSettings({kFalling, 12, 3, 4, 6, false});
    harness.GetStore().Dispatch(second);

    const auto after = harness.GetStateAs<AnalogTriggerState>();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->mAnalogTriggerSettings, second.mSettings);
    EXPECT_EQ(before->mAnalogTriggerSettings, AnalogTriggerSettingsData()) << "published records never change";

    NodeState other;
    EXPECT_THROW(first.Apply(other), std::bad_cast);
    const std::shared_ptr<Tervan::Redux::State> clone = static_cast<const NodeState&>(*after).Clone();
    const auto& cloned = dynamic_cast<const AnalogTriggerState&>(*clone);
    EXPECT_EQ(cloned.mAnalogTriggerSettings, second.mSettings) << "a clone through a base copies the whole record";
}

// ---- The node's frame

TEST(AnalogTriggerNodeTest, DeclaresItsPortsAndConverters) {
    NodeHarness harness("Tervan::Graph::AnalogTriggerNode");
    const auto state = harness.GetStateAs<AnalogTriggerState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->GetTypeId(), AnalogTriggerState::TypeId());
    EXPECT_EQ(state->mName, "unnamed");
    EXPECT_EQ(state->mExecutionState, NodeExecutionState::Invalid);
    EXPECT_FALSE(state->mApiProvided.has_value());
    EXPECT_FALSE(state->mApisAccepted.has_value());
    ASSERT_EQ(state->mInputPorts.size(), 2u);
    EXPECT_EQ(state->mInputPorts.at("settings-in"),
              (Tervan::Graph::PortDescription{1, {"Tervan::Graph::AnalogTriggerSettingsData"}, {}}));
    EXPECT_EQ(state->mInputPorts.at("data-in"),
              (Tervan::Graph::PortDescription{
                  1, {"Tervan::Graph::AnalogData", "Tervan::Graph::SamplingConfigurationData"}, {}}));
    ASSERT_EQ(state->mOutputPorts.size(), 1u);
    EXPECT_EQ(state->mOutputPorts.at("results-out"),
              (Tervan::Graph::PortDescription{1000, {"Tervan::Graph::AnalogTriggerResultData"}, {}}));

    const auto converters = harness.GetKernel().GetConverters();
    ASSERT_EQ(converters.size(), 3u);
    EXPECT_NE(dynamic_cast<Tervan::Graph::AnalogTriggerSettingsDataJsonConverter*>(converters[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<Tervan::Graph::AnalogTriggerResultDataJsonConverter*>(converters[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<AnalogTriggerStateJsonConverter*>(converters[2].get()), nullptr);
    EXPECT_EQ(harness.GetKernel().GetApi(), nullptr);

    const std::string json = harness.GetStateJson();
    EXPECT_EQ(json.rfind(R"({"analogTriggerSettings":{"id":0,)", 0), 0u) << json;
    EXPECT_NE(json.find(R"("latestTimesProcessed":[],"type":"Tervan::Graph::AnalogTriggerState"})"), std::string::npos)
        << json;
}

TEST(AnalogTriggerNodeTest, RunsOnlyWithBothInputsAndAnOutput) {
    struct Case {
        bool settings;
        bool data;
        bool output;
        bool valid;
    };
    const std::vector<Case> cases{
        {false, false, false, false}, {true, true, false, false}, {true, false, true, false},
        {false, true, true, false},   {true, true, true, true},
    };
    for (const auto& c : cases) {
        NodeHarness harness("Tervan::Graph::AnalogTriggerNode");
        if (c.settings) {
            harness.AttachInput("settings-in");
        }
        if (c.data) {
            harness.AttachInput("data-in");
        }
        if (c.output) {
            harness.AttachOutput("results-out", 999);
        }
        EXPECT_EQ(harness.Start(), c.valid) << c.settings << c.data << c.output;
    }
}

// ---- Searches

// What one node finds when the samples arrive in the given runs (each run a list of chunks) after a first run that
// brings the configuration and the settings.
struct Scenario {
    const char* description;
    SettingsSpec settings;
    std::vector<std::vector<Samples>> runs;
    std::vector<Trigger> expected;
};

void ExpectScenarios(const std::vector<Scenario>& scenarios) {
    for (const auto& s : scenarios) {
        TriggerNode node;
        ASSERT_EQ(node.Run({Configuration(), Settings(s.settings)}), "") << s.description;
        for (const auto& run : s.runs) {
            Records records;
            for (const auto& chunk : run) {
                records.push_back(Chunk(chunk));
            }
            ASSERT_EQ(node.Run(records), "") << s.description;
        }
        EXPECT_EQ(node.Triggers(), s.expected) << s.description;
    }
}

TEST(AnalogTriggerNodeTest, FindsCrossings) {
    ExpectScenarios({
        {"one rising crossing", {kRising, 5}, {{{0, 0, 10, 10}}}, {Found(2)}},
        {"the first sample beyond the threshold, not on it", {kRising, 5}, {{{0, 5, 6}}}, {Found(2)}},
        {"hold-off 0 searches on from the crossing", {kRising, 5}, {{{0, 10, 0, 10}}}, {Found(1), Found(3)}},
        {"falling", {kFalling, 5}, {{{10, 0, 10, 0}}}, {Found(1), Found(3)}},
        {"either direction", {kEither, 5}, {{{0, 10, 0, 10}}}, {Found(1), Found(2), Found(3)}},
        {"a start on the threshold is not below", {kRising, 5}, {{{5, 10, 0, 10}}}, {Found(3)}},
        {"a start on the threshold is not above", {kFalling, 5}, {{{5, 0, 10, 0}}}, {Found(3)}},
        {"either counts a start on the threshold as below", {kEither, 5}, {{{5, 0, 10}}}, {Found(2)}},
        {"a crossing between two chunks", {kRising, 5}, {{{0, 0}, {10}}}, {Found(2)}},
        {"a crossing between two runs", {kRising, 5}, {{{0, 0}}, {{10}}}, {Found(2)}},
        {"a level held on the threshold across runs", {kRising, 0}, {{{-1, 0}}, {{0, 0}}, {{5}}}, {Found(4)}},
        {"either keeps its direction across runs", {kEither, 0}, {{{5, 0}}, {{0}}, {{-3}}}, {Found(3)}},
        {"no crossing", {kRising, 5}, {{{0, 1, 2, 3, 4, 5, 5}}}, {}},
        {"chunks without samples are stepped over", {kRising, 5}, {{{0}, {}, {}, {10}}}, {Found(1)}},
    });
}

TEST(AnalogTriggerNodeTest, HoldsOff) {
    ExpectScenarios({
        {"inside the data", {kRising, 5, 3}, {{{0, 10, 0, 10, 0, 10}}}, {Found(1), Found(5)}},
        {"a hold-off ending on the near side", {kRising, 5, 1}, {{{0, 10, 0, 10}}}, {Found(1), Found(3)}},
        {"the sample where the hold-off ends starts the search", {kRising, 5, 2}, {{{0, 10, 0, 10}}}, {Found(1)}},
        {"past the data, resumed by later data",
         {kRising, 5, 5},
         {{{0, 10, 0}}, {{10, 0, 10}}, {{0, 10}}},
         {Found(1), Found(7)}},
        {"ending exactly at the end of the data", {kRising, 5, 3}, {{{0, 10, 0, 10}}, {{0, 10}}}, {Found(1), Found(5)}},
    });
}

TEST(AnalogTriggerNodeTest, TimesOutInAutoMode) {
    ExpectScenarios({
        {"no crossing: one result per timeout", {kRising, 5, 0, 4}, {{Samples(10, 0)}}, {Timeout(4), Timeout(8)}},
        {"the timeout counts from the search start, however the data arrives",
         {kRising, 5, 0, 4},
         {{{0}}, {{0}}, {{0, 0}}, {{0}}, {{0, 0}}, {{0, 0}}},
         {Timeout(4), Timeout(8)}},
        {"a crossing exactly at the timeout is found", {kRising, 5, 0, 4}, {{{0, 0, 0, 0, 10}}}, {Found(4)}},
        {"a crossing after the timeout follows it",
         {kRising, 5, 0, 4},
         {{{0, 0, 0, 0, 0, 10}}},
         {Timeout(4), Found(5)}},
        {"waiting for the near side is bounded too", {kRising, 5, 0, 3}, {{Samples(7, 10)}}, {Timeout(3), Timeout(6)}},
        {"no hold-off after a timeout; hold-off after a crossing",
         {kRising, 5, 3, 2},
         {{{10, 10, 10, 0, 10, 0, 0, 0, 0, 0, 0}}},
         {Timeout(2), Found(4), Timeout(9)}},
    });
    // A timeout that truncates to no sample leaves auto mode without effect.
    TriggerNode node;
    auto settings = MakeSettings({kRising, 5});
    settings->mAutoMode = true;
    settings->mTimeoutSeconds = 0.4 / kRate;
    ASSERT_EQ(node.Run({Configuration(), settings, Chunk(Samples(20, 0)), Chunk({10})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(20)}));
}

TEST(AnalogTriggerNodeTest, ResultsDoNotDependOnHowTheDataArrives) {
    std::mt19937 random(20240517);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 80; ++round) {
        Samples samples(static_cast<size_t>(pick(1, 120)));
        for (auto& sample : samples) {
            sample = static_cast<int16_t>(pick(-2, 2));
        }
        const SettingsSpec spec{static_cast<TriggerType>(pick(0, 2)), 0,
                                std::vector<int64_t>{0, 1, 2, 5, 40}[pick(0, 4)],
                                std::vector<int64_t>{0, 1, 3, 7, 50}[pick(0, 4)]};
        const auto expected = ReferenceTriggers(samples, spec);

        TriggerNode node;
        Records records{Configuration()};
        if (pick(0, 1) == 0) {
            records.push_back(Settings(spec));
        } else {
            ASSERT_EQ(node.Run({Settings(spec)}), "");
        }
        size_t next = 0;
        while (next < samples.size()) {
            const size_t size = std::min(samples.size() - next, static_cast<size_t>(pick(0, 25)));
            records.push_back(Chunk(Samples(samples.begin() + next, samples.begin() + next + size)));
            next += size;
            if (pick(0, 2) == 0) {
                ASSERT_EQ(node.Run(records), "");
                records.clear();
            }
        }
        ASSERT_EQ(node.Run(records), "");
        EXPECT_EQ(node.Triggers(), expected) << "round " << round << ", type " << static_cast<int>(spec.type)
                                             << ", hold-off " << spec.holdoff << ", timeout " << spec.timeout;
    }
}

TEST(AnalogTriggerNodeTest, ResultCarriesIdTimeAndTimeoutFlag) {
    TriggerNode node;
    const GraphTime zero = GraphTime::FromParts({1700000000000, 0.5});
    ASSERT_EQ(node.Run({Configuration(kRate, zero), Settings({kRising, 5, 0, 6, 77}), Chunk({0, 0, 0, 10})}), "");
    ASSERT_EQ(node.Run({Chunk(Samples(7, 0))}), "");
    const auto results = node.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->mId, 77u);
    EXPECT_FALSE(results[0]->mTimedOut);
    EXPECT_EQ(results[0]->mTriggerTime, SamplingConfiguration::SampleToTime(3, zero, kRate));
    EXPECT_EQ(results[1]->mId, 77u);
    EXPECT_TRUE(results[1]->mTimedOut);
    EXPECT_EQ(results[1]->mTriggerTime, SamplingConfiguration::SampleToTime(9, zero, kRate));
}

TEST(AnalogTriggerNodeTest, DisabledTriggerSendsNothingAndSkipsTheDataItHeld) {
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 5, 0, 2, 1, false}), Chunk({0, 10, 0, 10, 0})}), "");
    EXPECT_TRUE(node.Triggers().empty());
    ASSERT_EQ(node.Run({Chunk({0, 0, 10})}), "");
    EXPECT_TRUE(node.Triggers().empty());

    // Enabled again the search starts at the end of the data: sample 8 is not a crossing, sample 10 is.
    ASSERT_EQ(node.Run({Settings({kRising, 5, 0, 0, 2})}), "");
    ASSERT_EQ(node.Run({Chunk({10, 0, 10})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(10, 2)}));
    EXPECT_EQ(node.State()->mAnalogTriggerSettings.mId, 2u);
}

TEST(AnalogTriggerNodeTest, ReenabledTriggerAtTheEndOfItsDataWaitsForMore) {
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 5, 0, 0, 1, false}), Chunk({0, 0, 0})}), "");
    // The search position is the end of the data, with nothing after it yet.
    EXPECT_EQ(node.Run({Settings({kRising, 5})}), "");
    EXPECT_EQ(node.Run({Settings({kFalling, 5})}), "");
    EXPECT_EQ(node.Run({Chunk({10, 0})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(4)}));
}

TEST(AnalogTriggerNodeTest, NewSettingsRestartTheSearchAtItsPosition) {
    {
        // During a hold-off: the search returns to the crossing sample.
        TriggerNode node;
        ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 5, 100, 0, 1}), Chunk({0, 10, 0, 10})}), "");
        EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(1, 1)}));
        ASSERT_EQ(node.Run({Settings({kRising, 5, 0, 0, 2})}), "");
        EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(3, 2)}));
    }
    {
        // Two settings in one run: the later one searches.
        TriggerNode node;
        ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 5, 0, 0, 1}), Settings({kFalling, 5, 0, 0, 2}),
                            Chunk({0, 10, 0})}),
                  "");
        EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(2, 2)}));
        EXPECT_EQ(node.State()->mAnalogTriggerSettings.mTriggerType, kFalling);
    }
    {
        // A search that had seen the near side starts again from the position: the sample there decides.
        TriggerNode node;
        ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 0, 0, 0, 1}), Chunk({-1, 0})}), "");
        ASSERT_EQ(node.Run({Settings({kRising, 0, 0, 0, 2})}), "");
        ASSERT_EQ(node.Run({Chunk({5, -1, 5})}), "");
        EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(4, 2)}));
    }
}

TEST(AnalogTriggerNodeTest, SettingsBeforeTheSamplingConfigurationCountFromItsRate) {
    TriggerNode node;
    ASSERT_EQ(node.Run({Settings({kRising, 5, 0, 3})}), "");
    ASSERT_EQ(node.Run({Configuration(), Chunk(Samples(7, 0))}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Timeout(3), Timeout(6)}));
}

TEST(AnalogTriggerNodeTest, SearchSurvivesARestart) {
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 5}), Chunk({0, 0})}), "");
    node.mHarness.Stop();
    ASSERT_TRUE(node.mHarness.Start());
    ASSERT_EQ(node.Run({Chunk({10})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(2)}));
}

// ---- Streams

// A record says where the samples after it lie: one that does not continue the stream starts a new one, which no
// crossing spans, and whose samples are timed on its own time line (its first sample at the record's sample zero).
// Sample numbers go on in the collection.
TEST(AnalogTriggerNodeTest, NoCrossingSpansTwoStreams) {
    const GraphTime second = GraphTime::FromParts({10000, 0.0});
    struct Case {
        const char* description;
        SettingsSpec settings;
        std::vector<Records> runs;
        // The results' times, in milliseconds.
        std::vector<double> expected;
    };
    const std::vector<Case> cases{
        {"both streams in one run",
         {kRising, 5},
         {{Chunk({0, 0, 0}), Configuration(kRate, second), Chunk({10, 10, 0, 10})}},
         {10003.0}},
        {"the second stream in a later run",
         {kRising, 5},
         {{Chunk({0, 0, 0})}, {Configuration(kRate, second), Chunk({10, 0, 10})}},
         {10002.0}},
        {"the configuration alone in a run",
         {kRising, 5},
         {{Chunk({0, 0, 0})}, {Configuration(kRate, second)}, {Chunk({10, 0, 10})}},
         {10002.0}},
        {"either takes its direction afresh",
         {kEither, 5},
         {{Chunk({0, 0}), Configuration(kRate, second), Chunk({10, 0})}},
         {10001.0}},
        {"crossings inside each stream are found, each on its own time line",
         {kRising, 5},
         {{Chunk({0, 10, 0}), Configuration(kRate, second), Configuration(kRate, second), Chunk({0, 10})}},
         {1.0, 10001.0}},
    };
    for (const auto& c : cases) {
        TriggerNode node;
        ASSERT_EQ(node.Run({Configuration(), Settings(c.settings)}), "") << c.description;
        for (const auto& run : c.runs) {
            ASSERT_EQ(node.Run(run), "") << c.description;
        }
        std::vector<double> times;
        for (const auto& result : node.Results()) {
            times.push_back((result->mTriggerTime - GraphTime()) * 1000.0);
        }
        ASSERT_EQ(times.size(), c.expected.size()) << c.description;
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(times[i], c.expected[i], 1e-9) << c.description;
        }
        EXPECT_EQ(node.State()->mSamplingConfiguration, (SamplingConfiguration{kRate, second})) << c.description;
    }
}

// What an analog store sends ahead of its samples after a restart, or for a second capture at its rate, puts the next
// sample where the stream already has it: the stream goes on, a crossing spans the record, and its results keep their
// times.
TEST(AnalogTriggerNodeTest, ARecordThatContinuesTheStreamChangesNothing) {
    const GraphTime zero = GraphTime::FromParts({5000, 0.25});
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(kRate, zero), Settings({kRising, 5}), Chunk({0, 0, 0})}), "");
    ASSERT_EQ(node.Run({Configuration(kRate, SamplingConfiguration{kRate, zero}.SampleToTime(3)), Chunk({10, 0})}),
              "");
    EXPECT_EQ(node.Triggers({kRate, zero}), (std::vector<Trigger>{Found(3)}));
    node.mHarness.WaitForQueuedActions();
    EXPECT_EQ(node.State()->mLatestTimesProcessed.at(Port{"data-in", 0}),
              SamplingConfiguration::SampleToTime(5, zero, kRate));
}

// What an analog store passes on says the time of its next sample and the number the store gives that sample: the
// state shows the store's own sample zero, that many samples earlier, as the store's state does. So it does after a
// clear and a rate change (the store's sample zero moved to keep its time line), and for a trigger that began to read
// the store after its first samples.
TEST(AnalogTriggerNodeTest, TheStateShowsTheSampleZeroOfTheStoreItReads) {
    const auto fromStore = [](double rate, GraphTime next, int64_t number) {
        auto record = std::make_shared<SamplingConfigurationData>(SamplingConfiguration{rate, next}, 0.0);
        record->mSampleNumber = number;
        return record;
    };
    const auto shown = [](TriggerNode& node) { return node.State()->mSamplingConfiguration; };
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(kRate), Chunk(Samples(100, 0))}), "");
    EXPECT_EQ(shown(node), (SamplingConfiguration{kRate, GraphTime()}));
    // Cleared at its last sample, the store takes twice the rate: its next sample, number 100, stays at 100 ms, so its
    // sample zero lies at 50 ms.
    ASSERT_EQ(node.Run({fromStore(2 * kRate, GraphTime() + 0.1, 100), Chunk(Samples(10, 0))}), "");
    EXPECT_EQ(shown(node), (SamplingConfiguration{2 * kRate, GraphTime() + 0.05}));
    // The same store's time line again after a restart: nothing changes.
    ASSERT_EQ(node.Run({fromStore(2 * kRate, GraphTime() + 0.105, 110), Chunk(Samples(10, 0))}), "");
    EXPECT_EQ(shown(node), (SamplingConfiguration{2 * kRate, GraphTime() + 0.05}));

    TriggerNode late;
    ASSERT_EQ(late.Run({fromStore(kRate, GraphTime() + 0.1, 100), Chunk(Samples(10, 0))}), "");
    EXPECT_EQ(shown(late), (SamplingConfiguration{kRate, GraphTime()}));
    late.mHarness.WaitForQueuedActions();
    EXPECT_EQ(late.State()->mLatestTimesProcessed.at(Port{"data-in", 0}), GraphTime() + 0.11);
}

TEST(AnalogTriggerNodeTest, SecondConfigurationRecountsHoldoffAndTimeout) {
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 5, 0, 4}), Chunk({0, 0})}), "");
    // At twice the rate the same 4.5 ms of timeout count 9 samples, still from the search start. The second stream
    // starts at the collection's sample 2, at the record's sample zero.
    ASSERT_EQ(node.Run({Configuration(2 * kRate), Chunk(Samples(10, 0))}), "");
    EXPECT_EQ(node.Triggers({2 * kRate, GraphTime() + -2.0 / (2 * kRate)}), (std::vector<Trigger>{Timeout(9)}));
}

// ---- Progress

TEST(AnalogTriggerNodeTest, ReportsTheTimeOfTheDataReceived) {
    TriggerNode node;
    const auto progress = [&] {
        node.mHarness.WaitForQueuedActions();
        return node.State()->mLatestTimesProcessed;
    };
    using Times = std::map<Port, GraphTime>;
    const Port port{"data-in", 0};

    ASSERT_EQ(node.Run({Configuration(), Chunk({1, 2, 3})}), "");
    EXPECT_EQ(progress(), (Times{{port, SamplingConfiguration::SampleToTime(3, {}, kRate)}})) << "without settings";
    ASSERT_EQ(node.Run({Chunk({1, 2}), Settings({kRising, 2, 100})}), "");
    EXPECT_EQ(progress(), (Times{{port, SamplingConfiguration::SampleToTime(5, {}, kRate)}}));
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(2)}));

    // A run without data reports nothing, also when it sends results.
    ASSERT_EQ(node.Run({Settings({kFalling, 2})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(3)}));
    EXPECT_EQ(progress(), (Times{{port, SamplingConfiguration::SampleToTime(5, {}, kRate)}}));

    // A new configuration restarts the count from its own sample zero.
    const GraphTime zero = GraphTime::FromParts({50000, 0.0});
    ASSERT_EQ(node.Run({Configuration(2 * kRate, zero), Chunk({1, 2, 3, 4})}), "");
    EXPECT_EQ(progress(), (Times{{port, SamplingConfiguration::SampleToTime(4, zero, 2 * kRate)}}));
    EXPECT_EQ(node.State()->mSamplingConfiguration, (SamplingConfiguration{2 * kRate, zero}));
}

// ---- Refusals

TEST(AnalogTriggerNodeTest, RefusesRecordsItDoesNotTake) {
    TriggerNode node;
    EXPECT_EQ(node.Run({Chunk({1})}), "AnalogData reqires preceeding SamplingConfigurationData");
    EXPECT_FALSE(node.mHarness.ShouldProcess()) << "the record is consumed";
    node.mHarness.WaitForQueuedActions();
    EXPECT_TRUE(node.State()->mLatestTimesProcessed.empty()) << "no progress after a failure";

    ASSERT_EQ(node.Run({Configuration()}), "");
    EXPECT_EQ(node.Run({std::make_shared<const FakeChunk>()}), "Failed to dynamic_pointer_cast AnalogData");
    EXPECT_EQ(node.Run({std::make_shared<const VectorData<int16_t>>(std::vector<int16_t>{1})}),
              "Data type is unsupported by AnalogTriggerNode");
    node.mHarness.Push(Chunk({1}), "settings-in");
    EXPECT_EQ(node.Execute(), "Only AnalogTriggerSettingsData are allowed on data-in");

    // Records before the failing one stay taken; those behind it wait for the next run.
    node.mHarness.Push(Chunk({0, 0}), "data-in");
    node.mHarness.Push(std::make_shared<const FakeChunk>(), "data-in");
    node.mHarness.Push(Chunk({10}), "data-in");
    node.mHarness.Push(Settings({kRising, 5}), "settings-in");
    EXPECT_EQ(node.Execute(), "Failed to dynamic_pointer_cast AnalogData");
    EXPECT_TRUE(node.Triggers().empty()) << "no search after a failure";
    EXPECT_EQ(node.Execute(), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(2)}));
}

TEST(AnalogTriggerNodeTest, RefusesSettingsThatCannotBeCountedAndKeepsThePreviousOnes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::string negativeHoldoff =
        "AnalogTriggerSettingsData holdoffSeconds must be a finite number, not negative";
    const std::string negativeTimeout =
        "AnalogTriggerSettingsData timeoutSeconds must be a finite number, not negative";
    const std::string tooLong =
        "AnalogTriggerSettingsData holdoffSeconds or timeoutSeconds are too many samples at the sample rate";
    struct Case {
        double holdoff;
        double timeout;
        std::string message;
    };
    const std::vector<Case> cases{
        {-1.0, 0.0, negativeHoldoff},
        {-1e-300, 0.0, negativeHoldoff},
        {nan, 0.0, negativeHoldoff},
        {infinity, 0.0, negativeHoldoff},
        {0.0, -0.5, negativeTimeout},
        {0.0, nan, negativeTimeout},
        {0.0, infinity, negativeTimeout},
        {1e16, 0.0, tooLong},
        {0.0, 1e17, tooLong},
    };
    for (const auto& c : cases) {
        TriggerNode node;
        ASSERT_EQ(node.Run({Configuration(), Settings({kRising, 5, 0, 3, 1}), Chunk({0, 0})}), "");
        auto refused = MakeSettings({kFalling, 5, 0, 0, 2});
        refused->mAutoMode = true;
        refused->mHoldoffSeconds = c.holdoff;
        refused->mTimeoutSeconds = c.timeout;
        EXPECT_EQ(node.Run({refused}), c.message) << c.holdoff << " " << c.timeout;
        EXPECT_EQ(node.State()->mAnalogTriggerSettings.mId, 1u) << "the state keeps the previous settings";
        ASSERT_EQ(node.Run({Chunk({0, 0, 0, 10})}), "");
        EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Timeout(3), Found(5)})) << c.holdoff << " " << c.timeout;
    }

    // The largest counts that fit are taken.
    TriggerNode node;
    auto longest = MakeSettings({kRising, 5});
    longest->mAutoMode = true;
    longest->mHoldoffSeconds = 0x1p62 / kRate;
    longest->mTimeoutSeconds = 9e18 / kRate;
    EXPECT_EQ(node.Run({Configuration(), longest, Chunk({0, 10, 0, 10})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(1)}));
}

TEST(AnalogTriggerNodeTest, RefusesSampleRatesThatCannotPlaceSamples) {
    const std::string notPositive = "SamplingConfigurationData sampleRate must be a finite positive number";
    struct Case {
        double rate;
        std::string message;
    };
    const std::vector<Case> cases{
        {0.0, notPositive},
        {-0.0, notPositive},
        {-kRate, notPositive},
        {std::numeric_limits<double>::quiet_NaN(), notPositive},
        {std::numeric_limits<double>::infinity(), notPositive},
        // 1e9 s of hold-off at 1e10 samples per second is beyond 64 bits of samples.
        {1e10, "SamplingConfigurationData sampleRate makes the trigger's holdoff or timeout too many samples"},
    };
    for (const auto& c : cases) {
        TriggerNode node;
        auto settings = MakeSettings({kRising, 5});
        settings->mHoldoffSeconds = 1e9;
        ASSERT_EQ(node.Run({Configuration(), settings, Chunk({0, 10})}), "");
        EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(1)}));
        EXPECT_EQ(node.Run({Configuration(c.rate, GraphTime::FromParts({99, 0.0}))}), c.message) << c.rate;
        EXPECT_EQ(node.State()->mSamplingConfiguration, (SamplingConfiguration{kRate, {}})) << c.rate;
    }

    // Before any configuration nothing can be stored.
    TriggerNode node;
    EXPECT_EQ(node.Run({Configuration(0.0), Chunk({1})}), notPositive);
    EXPECT_EQ(node.Run({Chunk({1})}), "AnalogData reqires preceeding SamplingConfigurationData");
}

// ---- Memory while no settings arrived

class AnalogTriggerWindowTest : public ::testing::Test {
protected:
    static constexpr int64_t kWindow = AnalogTriggerNode::kUnarmedWindowSamples;

    // Half a window of quiet samples, shared by every use.
    static std::shared_ptr<const AnalogData> Quiet() {
        static const auto quiet = Chunk(Samples(static_cast<size_t>(kWindow / 2), 0));
        return quiet;
    }

    // 200 samples with a rising crossing at sample 100.
    static std::shared_ptr<const AnalogData> Early() {
        Samples samples(200, 0);
        samples[100] = 10;
        return Chunk(std::move(samples));
    }
};

TEST_F(AnalogTriggerWindowTest, KeepsOnlyRecentDataWhileWaitingForSettings) {
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(), Early()}), "");
    ASSERT_EQ(node.Run({Quiet()}), "");
    ASSERT_EQ(node.Run({Quiet()}), "");
    // Beyond the window the early chunk is gone, and the search starts at the oldest sample kept.
    ASSERT_EQ(node.Run({Settings({kRising, 5})}), "");
    ASSERT_EQ(node.Run({Chunk({10})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(200 + kWindow)}));
}

TEST_F(AnalogTriggerWindowTest, DropsOnlyWholeChunksOutsideTheWindow) {
    struct Case {
        const char* description;
        int64_t more;
        bool kept;
    };
    // The early chunk, a quiet chunk, then `more` samples, in three runs.
    const std::vector<Case> cases{
        {"exactly a window", kWindow / 2 - 200, true},
        {"a chunk partly inside the window", kWindow / 2 - 1, true},
        {"a chunk wholly outside the window", kWindow / 2, false},
    };
    for (const auto& c : cases) {
        TriggerNode node;
        ASSERT_EQ(node.Run({Configuration(), Early()}), "");
        ASSERT_EQ(node.Run({Quiet()}), "");
        ASSERT_EQ(node.Run({Chunk(Samples(static_cast<size_t>(c.more), 0))}), "");
        ASSERT_EQ(node.Run({Settings({kRising, 5}), Chunk({10})}), "");
        const int64_t end = 200 + kWindow / 2 + c.more;
        EXPECT_EQ(node.Triggers(),
                  c.kept ? (std::vector<Trigger>{Found(100), Found(end)}) : (std::vector<Trigger>{Found(end)}))
            << c.description;
    }
}

TEST_F(AnalogTriggerWindowTest, NeverDropsDataThatArrivedWithTheSettings) {
    TriggerNode node;
    ASSERT_EQ(node.Run({Configuration(), Early(), Quiet(), Quiet(), Quiet(), Settings({kRising, 5})}), "");
    EXPECT_EQ(node.Triggers(), (std::vector<Trigger>{Found(100)}));
}

} // namespace AnalogTriggerTesting
} // namespace
