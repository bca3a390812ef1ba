// The stores of a capture and the triggers that read them, driven through random sequences of what a user does:
// captures at offered rates with random channel sets (stopped at once or after some transfers), rate changes, clears
// and discards at random times, spills, restores into new or cleared stores, restarts of the graph (with records still
// on their way to a trigger or not), and pipe changes to a trigger's inputs. After every step each store's data
// interval, sampling configuration, samples held and stored capture number, and each trigger's progress and results,
// are compared with a small model that keeps each store's time line by the README's rules and takes a trigger's times
// from the store that fed it. The sequences are fixed by their seeds; a failing one prints its steps.

#include "graph/actions/node/StartDeserialization.h"
#include "graph/actions/node/StartSerialization.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/engine/Data.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/trigger/DigitalTriggerResultData.h"
#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "signal_views/AnalogTriggerNode.h"
#include "signal_views/AnalogTriggerState.h"
#include "signal_views/DigitalTriggerNode.h"
#include "signal_views/DigitalTriggerState.h"
#include "stores/AnalogStore.h"
#include "stores/AnalogStoreApi.h"
#include "stores/AnalogStoreState.h"
#include "stores/DigitalStore.h"
#include "stores/DigitalStoreApi.h"
#include "stores/DigitalStoreState.h"
#include "support/DigitalChunks.h"
#include "support/ChildProcess.h"
#include "support/NodeHarness.h"
#include "support/StoreTimeLineModel.h"
#include "support/TempDirectory.h"
#include "tervan_base/UniquePtrCast.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Tervan::GraphTime;
using Tervan::SampleInterval;
using Tervan::SamplingConfiguration;
using Tervan::Graph::Data;
using Tervan::Graph::SamplingConfigurationData;
using TestSupport::NodeHarness;
using namespace TestSupport::StoreTimeLine;

// Rates the simulated Vantix 8 offers, digital with analog.
constexpr std::pair<double, double> kRates[] = {
    {5e6, 625e3}, {5e6, 2.5e6}, {10e6, 1.25e6}, {20e6, 1.25e6}, {25e6, 625e3}, {25e6, 2.5e6},
};

// The analog trigger without settings: its progress is the time the store gave the end of what it sent, and its
// sampling configuration the store's own, as the last time line that did not go on where the samples ended said it.
struct ModelAnalogTrigger {
    bool hasLine = false;
    double rate = 0.0;
    Ps next = 0;
    std::optional<Ps> reported;
    std::optional<Line> shown;
    std::deque<Sent> queue;

    void Run() {
        if (queue.empty()) {
            return;
        }
        for (const Sent& item : queue) {
            if (item.line) {
                if (!(hasLine && item.rate == rate && item.next == next)) {
                    hasLine = true;
                    rate = item.rate;
                    next = item.next;
                    shown = Line{item.rate, item.next - item.number * PeriodOf(item.rate)};
                }
            } else {
                next += item.samples * PeriodOf(rate);
            }
        }
        queue.clear();
        reported = next;
    }
};

// A chunk of the given levels (0 Low, 1 High).
std::shared_ptr<const Tervan::Graph::DigitalData> DigitalChunk(const std::vector<uint8_t>& levels) {
    std::vector<Tervan::Digital::BitState> states;
    for (const uint8_t level : levels) {
        states.push_back(level == 1 ? Tervan::Digital::BitState_impl::High : Tervan::Digital::BitState_impl::Low);
    }
    return TestSupport::DigitalChunkOfLevels(states);
}

std::shared_ptr<const Tervan::Graph::AnalogData> AnalogChunk(int64_t samples) {
    auto values = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(samples));
    for (size_t i = 0; i < values->size(); ++i) {
        (*values)[i] = static_cast<int16_t>(i % 300);
    }
    return std::make_shared<const Tervan::Graph::AnalogData>(std::move(values));
}

// One store of the capture: the node and its model side by side.
struct Slot {
    bool analog = false;
    std::unique_ptr<NodeHarness> node;
    ModelStore model;

    void Make() {
        if (analog) {
            node = std::make_unique<NodeHarness>(std::make_unique<Tervan::Graph::AnalogStore>());
        } else {
            node = std::make_unique<NodeHarness>(std::make_unique<Tervan::Graph::DigitalStore>());
        }
        node->AttachInput("in");
        node->AttachOutput("out");
        model = ModelStore{};
        model.analog = analog;
    }

    std::shared_ptr<const Tervan::Graph::StoreState> State() const {
        node->WaitForQueuedActions();
        return node->GetStateAs<Tervan::Graph::StoreState>();
    }

    SamplingConfiguration Configuration() const {
        return node->GetStateAs<Tervan::Graph::SynchronousState>()->mSamplingConfiguration;
    }

    SampleInterval Samples() const {
        if (analog) {
            return Tervan::UniquePtrCast<Tervan::Graph::AnalogStoreApi>(node->GetKernel().GetApi())
                ->GetReader()
                .GetSampleInterval();
        }
        return Tervan::UniquePtrCast<Tervan::Graph::DigitalStoreApi>(node->GetKernel().GetApi())
            ->GetReader()
            .GetSampleInterval();
    }
};

class Sequence {
public:
    explicit Sequence(uint32_t seed) : mRandom(seed) {
        for (int i = 0; i < 3; ++i) {
            mSlots[i].analog = i == 2;
            mSlots[i].Make();
            mSlots[i].model.Start();
            EXPECT_TRUE(mSlots[i].node->Start());
        }
        mTrigger.AttachInput("in", 0);
        mTrigger.AttachInput("in", 1);
        mTrigger.AttachInput("settings");
        mTrigger.AttachOutput("out");
        EXPECT_TRUE(mTrigger.Start());
        mAnalogTrigger.AttachInput("data-in");
        mAnalogTrigger.AttachInput("settings-in");
        mAnalogTrigger.AttachOutput("results-out");
        EXPECT_TRUE(mAnalogTrigger.Start());
        mSources[0] = 0;
        mSources[1] = Pick(2) == 0 ? 1 : -1;
    }

    // Runs `steps` random steps, checking after each; false once a check failed.
    bool Run(int steps) {
        for (int step = 0; step < steps; ++step) {
            const int kind = Pick(100);
            if (kind < 30) {
                if (mCapturing) {
                    kind < 20 ? Transfer() : StopCapture();
                } else {
                    StartCapture();
                }
            } else if (kind < 36) {
                Clear(Pick(3));
            } else if (kind < 42) {
                ClearAll();
            } else if (kind < 50) {
                Spill();
            } else if (kind < 60) {
                Restore();
            } else if (kind < 70) {
                RestartGraph();
            } else if (kind < 80) {
                ChangeTriggerInput();
            } else if (kind < 90) {
                Arm();
            } else {
                RunTriggers();
            }
            if (!Check()) {
                return false;
            }
        }
        return true;
    }

    std::string Log() const { return mLog.str(); }

private:
    int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(mRandom); }
    int64_t Between(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(mRandom); }

    // Takes what the store sent on to what its output feeds, the node's records and the model's alike.
    void Forward(int slot, const std::vector<Sent>& modelSent) {
        auto sent = mSlots[slot].node->TakeOutput("out");
        for (int input = 0; input < 2; ++input) {
            if (mSources[input] != slot) {
                continue;
            }
            for (const auto& record : sent) {
                mTrigger.Push(record, "in", static_cast<size_t>(input));
            }
            mModelTrigger.inputs[input].queue.insert(mModelTrigger.inputs[input].queue.end(), modelSent.begin(),
                                                     modelSent.end());
        }
        if (slot == 2) {
            for (const auto& record : sent) {
                mAnalogTrigger.Push(record, "data-in");
            }
            mModelAnalog.queue.insert(mModelAnalog.queue.end(), modelSent.begin(), modelSent.end());
        }
    }

    void Feed(int slot, const std::shared_ptr<const Data>& record, const std::vector<Sent>& modelSent) {
        mSlots[slot].node->Push(record);
        mSlots[slot].node->RunUntilIdle();
        Forward(slot, modelSent);
    }

    // A capture at the offered rates chosen last (another pair now and then: a rate change), of a random set of the
    // channels: each store of the set gets the capture's record, with sample zero at the epoch.
    void StartCapture() {
        if (Pick(2) == 0) {
            mRate = Pick(static_cast<int>(std::size(kRates)));
        }
        const auto [digital, analog] = kRates[mRate];
        const int channels = 1 + Pick(7);
        ++mCaptureNumber;
        mCapturing = true;
        mEnabled.clear();
        mLog << "capture " << mCaptureNumber << " at " << digital << "/" << analog << " of stores";
        for (int slot = 0; slot < 3; ++slot) {
            if ((channels >> slot) & 1) {
                mEnabled.push_back(slot);
                mLog << " " << slot;
            }
        }
        mLog << "\n";
        for (const int slot : mEnabled) {
            const double rate = mSlots[slot].analog ? analog : digital;
            Feed(slot, std::make_shared<const SamplingConfigurationData>(SamplingConfiguration{rate, GraphTime()}, 0.0),
                 mSlots[slot].model.Record(rate));
        }
        RunTriggers();
    }

    // One transfer's samples into every store of the capture; now and then the triggers fall behind (what the stores
    // sent waits in their inputs until a later step).
    void Transfer() {
        const bool behind = Pick(4) == 0;
        mLog << "transfer" << (behind ? ", the triggers behind" : "") << "\n";
        for (const int slot : mEnabled) {
            const int64_t samples = 8 * Between(1, 150);
            if (mSlots[slot].analog) {
                Feed(slot, AnalogChunk(samples), mSlots[slot].model.Chunk(samples, nullptr));
                continue;
            }
            auto levels = std::make_shared<std::vector<uint8_t>>();
            uint8_t level = static_cast<uint8_t>(Pick(2));
            while (static_cast<int64_t>(levels->size()) < samples) {
                const auto run = std::min<int64_t>(Between(1, 40), samples - static_cast<int64_t>(levels->size()));
                levels->insert(levels->end(), static_cast<size_t>(run), level);
                level ^= 1;
            }
            Feed(slot, DigitalChunk(*levels), mSlots[slot].model.Chunk(samples, levels));
        }
        if (!behind) {
            RunTriggers();
        }
    }

    // The end reaches every store, also those the capture did not enable.
    void StopCapture() {
        mLog << "stop capture " << mCaptureNumber << "\n";
        mCapturing = false;
        for (int slot = 0; slot < 3; ++slot) {
            mSlots[slot].model.stored = mCaptureNumber;
            Feed(slot, std::make_shared<const Tervan::Graph::CaptureEndData>(mCaptureNumber), {});
        }
    }

    // Every store cleared at its last sample, as before a capture at another rate.
    void ClearAll() {
        for (int slot = 0; slot < 3; ++slot) {
            Clear(slot, true);
        }
    }

    // A discard at a random time around what the store holds, or a clear at its last sample.
    void Clear(int slot, bool last = false) {
        Slot& store = mSlots[slot];
        if (!store.model.configured) {
            return;
        }
        const int64_t sample = last || Pick(2) == 0 ? store.model.count - 1
                                                    : Between(store.model.Samples().mBegin - 3, store.model.count + 2);
        // A part of a period after the sample: the discard stands for the sample at or before it.
        static constexpr double kParts[] = {0.0, 0.25, 0.4, 0.5, 0.6, 0.99};
        const double part = kParts[Pick(static_cast<int>(std::size(kParts)))];
        const Ps time = store.model.line.At(sample) + std::llround(part * PeriodOf(store.model.line.rate));
        mLog << "discard store " << slot << " at sample " << sample << " + " << part << "\n";
        const std::string expected = store.model.Discard(sample);
        std::string error;
        try {
            Tervan::Graph::StoreActions::SetDiscardDataOlderThan action;
            action.mDiscardOlderThan = TimeOf(time);
            store.node->GetStore().Dispatch(action);
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        EXPECT_EQ(error, expected) << "discard of store " << slot;
    }

    void Spill() {
        const int slot = Pick(3);
        const auto path = mDirectory / ("spill-" + std::to_string(mFiles.size()) + ".store");
        mLog << "spill store " << slot << " to file " << mFiles.size() << "\n";
        Tervan::Graph::NodeActions::StartSerialization action;
        action.mPath = path.string();
        action.mWriteMode = Tervan::Graph::NodeActions::WriteMode::Overwrite;
        mSlots[slot].node->GetStore().Dispatch(action);
        mFiles.push_back({path.string(), mSlots[slot].model.Spill()});
    }

    // A file of the store's kind restored into a new store in its place (new nodes for the channel, as after a
    // RemoveNode and an AddNode, with the same pipes), or into the store as it is (refused unless it never took
    // anything).
    void Restore() {
        const int slot = Pick(3);
        const std::optional<size_t> picked = PickFileOfKind(mFiles, mSlots[slot].analog, mRandom);
        if (!picked) {
            return;
        }
        const size_t file = *picked;
        // New nodes for a channel come between captures.
        const bool fresh = !mCapturing && Pick(3) != 0;
        mLog << "restore file " << file << " into " << (fresh ? "a new store " : "store ") << slot << "\n";
        Slot& store = mSlots[slot];
        if (fresh) {
            RunTriggers();
            store.node->Stop();
            store.Make();
            store.model.Start();
        }
        const std::string expected = store.model.Restore(mFiles[file].second);
        std::string error;
        try {
            Tervan::Graph::NodeActions::StartDeserialization action;
            action.mPath = mFiles[file].first;
            store.node->GetStore().Dispatch(action);
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_EQ(error.empty(), expected.empty()) << error;
        if (fresh) {
            EXPECT_TRUE(store.node->Start());
            // What reads the store's output restarts with its new pipe.
            RestartConsumersOf(slot);
        }
    }

    void RestartConsumersOf(int slot) {
        if (mSources[0] == slot || mSources[1] == slot) {
            RestartTrigger();
        }
        if (slot == 2) {
            mAnalogTrigger.Stop();
            EXPECT_TRUE(mAnalogTrigger.Start());
        }
    }

    void RestartTrigger() {
        mTrigger.Stop();
        EXPECT_TRUE(mTrigger.Start());
        mModelTrigger.Start();
    }

    void RestartStore(int slot) {
        mSlots[slot].node->Stop();
        EXPECT_TRUE(mSlots[slot].node->Start());
        mSlots[slot].model.Start();
    }

    // Stop and Start of the graph, once or several times; what is on its way to the triggers arrives after the start.
    // The stop ends a running capture, whose end reaches every store.
    void RestartGraph() {
        if (mCapturing) {
            StopCapture();
        }
        const int times = 1 + Pick(3);
        mLog << "restart the graph " << times << " times\n";
        for (int time = 0; time < times; ++time) {
            for (int slot = 0; slot < 3; ++slot) {
                RestartStore(slot);
            }
            RestartTrigger();
            mAnalogTrigger.Stop();
            EXPECT_TRUE(mAnalogTrigger.Start());
        }
    }

    // A RemovePipe and an AddPipe move a trigger input to another store's output, or to a graph input that nothing
    // feeds: the nodes at both ends of both pipes restart.
    void ChangeTriggerInput() {
        const int input = Pick(2);
        const int source = Pick(3) - 1;
        mLog << "trigger input " << input << " from " << mSources[input] << " to " << source << "\n";
        if (mSources[input] >= 0) {
            RestartStore(mSources[input]);
        }
        RestartTrigger();
        mSources[input] = source;
        if (source >= 0) {
            RestartStore(source);
        }
        RestartTrigger();
    }

    void Arm() {
        RunTriggers();
        mLog << "arm the trigger\n";
        auto settings = std::make_shared<Tervan::Graph::DigitalTriggerSettingsData>();
        settings->mId = 5;
        settings->mEnabled = true;
        Tervan::Graph::DigitalTriggerSettingsData::Edge edge;
        edge.mEdgeChannel = 0;
        edge.mEdgeType = Tervan::Graph::DigitalTriggerSettingsData::EdgeType::Rising;
        settings->mTrigger = edge;
        mTrigger.Push(settings, "settings");
        mModelTrigger.armed = true;
        mModelTrigger.triggered = false;
        RunTriggers();
    }

    void RunTriggers() {
        mTrigger.RunUntilIdle();
        mModelTrigger.Run();
        mAnalogTrigger.RunUntilIdle();
        mModelAnalog.Run();
    }

    bool Check() {
        for (int slot = 0; slot < 3; ++slot) {
            const Slot& store = mSlots[slot];
            const auto state = store.State();
            const auto [begin, end] = store.model.Interval();
            EXPECT_LT(Off(state->mDataInterval.mBegin, begin), kTolerance) << "store " << slot << " interval begin";
            EXPECT_LT(Off(state->mDataInterval.mEnd, end), kTolerance) << "store " << slot << " interval end";
            const SamplingConfiguration configuration = store.Configuration();
            EXPECT_EQ(configuration.mSampleRate, store.model.configured ? store.model.line.rate : 0.0)
                << "store " << slot;
            EXPECT_LT(Off(configuration.mSampleZeroTime, store.model.configured ? store.model.line.zero : 0),
                      kTolerance)
                << "store " << slot << " sample zero";
            EXPECT_EQ(store.Samples(), store.model.Samples()) << "store " << slot;
            EXPECT_EQ(state->mStoredCaptureNumber, store.model.stored) << "store " << slot;
        }

        const auto progress = mTrigger.GetStateAs<Tervan::Graph::DigitalTriggerState>()->mLatestTimesProcessed;
        EXPECT_EQ(progress.size(), mModelTrigger.reported.size()) << "trigger inputs with progress";
        for (const auto& [input, time] : mModelTrigger.reported) {
            const auto shown = progress.find(Tervan::Graph::Port{"in", static_cast<size_t>(input)});
            if (shown == progress.end()) {
                ADD_FAILURE() << "no progress of trigger input " << input;
                continue;
            }
            EXPECT_LT(Off(shown->second, time), kTolerance) << "trigger input " << input << " progress";
        }
        for (const auto& record : mTrigger.TakeOutput("out")) {
            mResults.push_back(static_cast<const Tervan::Graph::DigitalTriggerResultData&>(*record).mTriggerTime);
        }
        EXPECT_EQ(mResults.size(), mModelTrigger.results.size()) << "trigger results";
        for (size_t i = 0; i < std::min(mResults.size(), mModelTrigger.results.size()); ++i) {
            EXPECT_LT(Off(mResults[i], mModelTrigger.results[i]), kTolerance) << "trigger result " << i;
        }

        mAnalogTrigger.WaitForQueuedActions();
        const auto analog = mAnalogTrigger.GetStateAs<Tervan::Graph::AnalogTriggerState>()->mLatestTimesProcessed;
        EXPECT_EQ(analog.size(), mModelAnalog.reported ? 1u : 0u) << "analog trigger progress";
        if (mModelAnalog.reported && !analog.empty()) {
            EXPECT_LT(Off(analog.begin()->second, *mModelAnalog.reported), kTolerance) << "analog trigger progress";
        }
        if (mModelAnalog.shown) {
            const auto shown = mAnalogTrigger.GetStateAs<Tervan::Graph::AnalogTriggerState>()->mSamplingConfiguration;
            EXPECT_EQ(shown.mSampleRate, mModelAnalog.shown->rate) << "analog trigger's sample rate";
            EXPECT_LT(Off(shown.mSampleZeroTime, mModelAnalog.shown->zero), kTolerance)
                << "analog trigger's sample zero";
        }
        return !::testing::Test::HasFailure();
    }

    std::mt19937 mRandom;
    std::ostringstream mLog;
    TestSupport::TempDirectory mDirectory;
    Slot mSlots[3];
    NodeHarness mTrigger{std::make_unique<Tervan::Graph::DigitalTriggerNode>()};
    NodeHarness mAnalogTrigger{std::make_unique<Tervan::Graph::AnalogTriggerNode>()};
    // The store slot each trigger input reads, -1 for a graph input nothing feeds.
    int mSources[2] = {0, -1};
    ModelTrigger mModelTrigger;
    ModelAnalogTrigger mModelAnalog;
    std::vector<GraphTime> mResults;
    SpilledFiles mFiles;
    size_t mRate = 0;
    uint64_t mCaptureNumber = 0;
    bool mCapturing = false;
    // The stores of the running capture's channels.
    std::vector<int> mEnabled;
};

TEST(TimeLineSequenceTest, StoresAndTriggersKeepTheStoresTimeLineInEveryOrder) {
    constexpr int kSeeds = 10;
    constexpr int kSteps = 250;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string log;
        bool passed = false;
        {
            // Refused restores and captures write lines; they are not what is checked here.
            TestSupport::StdoutCapture quiet;
            Sequence sequence(seed);
            passed = sequence.Run(kSteps);
            log = sequence.Log();
        }
        if (!passed) {
            ADD_FAILURE() << "seed " << seed << " failed after these steps:\n" << log;
            return;
        }
    }
}

} // namespace
