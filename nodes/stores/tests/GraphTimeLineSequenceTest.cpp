// A whole capture graph on a simulated Vantix 8 (capture interface node, disaggregator, the calibration filter on the
// analog channel, creators, two digital stores and an analog store, a digital trigger on the digital stores), driven
// through random sequences of what a client does (fixed seeds): captures at offered rates with random channel sets,
// ended by StopCapture or by a graph Stop, graph Stops and Starts once or several times (a Start also while a capture
// runs), random calibration sets (impulse lengths and group delays) and new ones between captures, clears at random
// times, rate changes, spills, restores into new or emptied stores, new stores for every channel, pipes of the trigger
// moved between the stores and an unfed graph input, and edits of the capture's path during captures and between them:
// the pipes of the capture interface node, of the disaggregator's outputs, of the filter and of the creators taken out
// and put back, and the disaggregator, the filter and the creators removed and added again. Each capture is either
// stored whole or ends with a line that says why, the capture interface node showing OtherError and the capture's
// number. After every step, once the stores show the last capture's end, each store's data interval, sample zero,
// sample count and stored capture number, and the trigger's progress and
// results, are compared with the model of the stores' time lines. A capture's length is not known beforehand: a tap on
// each creator records what its store receives, and the model takes each capture's samples from there, deciding itself
// where they lie on the store's time line. After every capture the channels of the capture are related to each other
// as the stores show them: the analog stream's first sample lies at the digital ones' plus the filter's delay, and
// every stream ends where the digital ones end, each within one period of its rate.

#include "analog_calibration_filter/SetCalibration.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/Stop.h"
#include "graph/actions/node/StartDeserialization.h"
#include "graph/actions/node/StartSerialization.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/calibration/Calibration.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/trigger/DigitalTriggerResultData.h"
#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "graph/state/StoreState.h"
#include "graph/state/SynchronousState.h"
#include "sample_data/AnalogData.h"
#include "sample_data/DigitalData.h"
#include "signal_views/AnalogCreatorNode.h"
#include "signal_views/DigitalCreatorNode.h"
#include "signal_views/DigitalTriggerState.h"
#include "support/CaptureGraph.h"
#include "support/LockedStdoutCapture.h"
#include "support/StoreTimeLineModel.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/DeviceAdapterActions.h"
#include "usb_interface_node/TervanDeviceState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Tervan::Graph;
using namespace TestSupport::StoreTimeLine;
using TestSupport::CaptureGraph;
using TestSupport::RecordingSink;
using TestSupport::WaitFor;
namespace Actions = Tervan::Graph::GraphActions;
using Channel = TervanDeviceState::DeviceChannel;
using ChannelType = TervanDeviceState::ChannelType;

constexpr auto kVantix8 = TestSupport::kSimulatedVantix8;

// Where the stores' data and the trigger's progress are compared after a step: a limit for the graph to get there.
constexpr auto kSettle = std::chrono::seconds(5);

// Roles of the graph's nodes, numbered in an order the seed chooses; the stores' nodes are numbered apart, since a
// restore into a new store replaces one.
enum Role {
    kCapture,
    kSplit,
    kFilter,
    kDigitalCreator0,
    kDigitalCreator1,
    kAnalogCreator,
    kDigitalTap0,
    kDigitalTap1,
    kAnalogTap,
    kTrigger,
    kRoles
};

// One store of the graph: its node, the pipe that feeds it, the tap that records what its creator sends it, and the
// model of its time line.
struct Slot {
    bool analog = false;
    Role creator = kDigitalCreator0;
    uint64_t node = 0;
    uint64_t pipe = 0;
    std::shared_ptr<RecordingSink::Log> tap;
    // The tap's records the model has taken.
    size_t taken = 0;
    ModelStore model;
    // The store's part in the last capture, while it is to be related to the others.
    std::optional<CapturePart> part;
};

class GraphSequence {
public:
    GraphSequence(uint32_t seed, const TestSupport::Watchdog& watchdog, const TestSupport::LockedStdoutCapture& lines)
        : mRandom(seed), mWatchdog(watchdog), mLines(lines) {}

    // Builds the graph and waits for the instrument; false when it never came.
    bool Build() {
        mIds.resize(kRoles);
        std::iota(mIds.begin(), mIds.end(), 1);
        std::shuffle(mIds.begin(), mIds.end(), mRandom);
        Actions::SetPorts ports;
        ports.mInputPorts.emplace("trigger", PortDescription{1, {DigitalTriggerSettingsData::TypeId().GetName()}, {}});
        ports.mInputPorts.emplace("unfed", PortDescription{2, {DigitalData::TypeId().GetName()}, {}});
        ports.mOutputPorts.emplace("triggered", PortDescription{1, {DigitalTriggerResultData::TypeId().GetName()}, {}});
        mGraph.Dispatch(ports);
        mGraph.Root().ConnectInput(PipeReader(mSettings), "trigger", 0);
        mResults = mGraph.Root().ConnectOutput("triggered", 0);

        Add(kCapture, "UsbInterfaceNode");
        Add(kSplit, "DisaggregatorNode");
        Add(kFilter, "AnalogCalibrationFilter");
        Add(kDigitalCreator0, "DigitalCreatorNode");
        Add(kDigitalCreator1, "DigitalCreatorNode");
        Add(kAnalogCreator, "AnalogCreatorNode");
        Add(kTrigger, "DigitalTriggerNode");
        PathPipe({Id(kCapture), "out"}, {Id(kSplit), "in"});
        PathPipe({Id(kSplit), "digital-out", 0}, {Id(kDigitalCreator0), "in"});
        PathPipe({Id(kSplit), "digital-out", 1}, {Id(kDigitalCreator1), "in"});
        PathPipe({Id(kSplit), "analog-out", 0}, {Id(kFilter), "in"});
        PathPipe({Id(kFilter), "out"}, {Id(kAnalogCreator), "in"});
        const std::vector<std::string> types{DigitalData::TypeId().GetName(), AnalogData::TypeId().GetName(),
                                             SamplingConfigurationData::TypeId().GetName()};
        const Role taps[] = {kDigitalTap0, kDigitalTap1, kAnalogTap};
        for (int slot = 0; slot < 3; ++slot) {
            Slot& store = mSlots[slot];
            store.analog = slot == 2;
            store.creator = store.analog ? kAnalogCreator : slot == 0 ? kDigitalCreator0 : kDigitalCreator1;
            auto sink = std::make_unique<RecordingSink>(
                store.analog ? AnalogCreatorNode::TypeId() : DigitalCreatorNode::TypeId(), types);
            store.tap = sink->GetLog();
            mGraph.AddNode(Id(taps[slot]), store.analog ? "AnalogCreatorNode" : "DigitalCreatorNode", std::move(sink));
            PathPipe({Id(store.creator), "out", 1}, {Id(taps[slot]), "in"});
            AddStore(slot);
            FeedStore(slot);
        }
        mSources[0] = 0;
        mSources[1] = Pick(2) == 0 ? 1 : -1;
        for (int input = 0; input < 2; ++input) {
            mTriggerPipes[input] = TriggerPipe(input);
        }
        Pipe({0, "trigger"}, {Id(kTrigger), "settings"});
        Pipe({Id(kTrigger), "out"}, {0, "triggered"});

        mGraph.Dispatch(Actions::Start());
        return mGraph.WaitForDevice(Id(kCapture), kVantix8, mWatchdog);
    }

    // Runs `steps` random steps, checking after each; false once a check failed.
    bool Run(int steps) {
        for (int step = 0; step < steps; ++step) {
            const int kind = Pick(100);
            if (kind < 30) {
                Capture();
            } else if (kind < 36) {
                Renew();
            } else if (kind < 40) {
                Clear(Pick(3));
            } else if (kind < 44) {
                for (int slot = 0; slot < 3; ++slot) {
                    Clear(slot, true);
                }
            } else if (kind < 52) {
                Spill();
            } else if (kind < 62) {
                Restore();
            } else if (kind < 74) {
                StopAndStart();
            } else if (kind < 84) {
                MoveTriggerInput();
            } else if (kind < 92) {
                Arm();
            } else if (kind < 97) {
                ReplaceNode();
            } else {
                mLog << "look\n";
            }
            if (!Settle()) {
                return false;
            }
            mWatchdog.Progress();
        }
        return true;
    }

    std::string Log() const { return mLog.str(); }
    // The captures whose analog stream was related to digital ones that went on at the same place.
    int Related() const { return mRelated; }

private:
    int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(mRandom); }
    uint64_t Id(Role role) const { return mIds.at(role); }

    void Add(Role role, const std::string& kind) { mGraph.AddNode(Id(role), kind); }
    uint64_t Pipe(const CaptureGraph::End& from, const CaptureGraph::End& to) { return mGraph.AddPipe(from, to); }
    // A pipe of the capture's path, kept with its ends so that an edit can take it out and put it back.
    void PathPipe(const CaptureGraph::End& from, const CaptureGraph::End& to) {
        mPath.push_back({from, to, Pipe(from, to)});
    }

    // New stores for every channel, which hold nothing (the stores of every channel then start the next capture
    // together again); the old nodes go, and the graph starts again.
    void Renew() {
        mLog << "new stores\n";
        for (int slot = 0; slot < 3; ++slot) {
            const uint64_t old = mSlots[slot].node;
            AddStore(slot);
            MoveToNewStore(slot, old);
        }
        StartAgain();
    }

    // A new store node for the slot, fed by its creator's output 0, with an empty model.
    void AddStore(int slot) {
        Slot& store = mSlots[slot];
        store.node = mNextStoreId++;
        mGraph.AddNode(store.node, store.analog ? "AnalogStore" : "DigitalStore");
        store.model = ModelStore{};
        store.model.analog = store.analog;
    }
    void FeedStore(int slot) {
        Slot& store = mSlots[slot];
        store.pipe = Pipe({Id(store.creator), "out", 0}, {store.node, "in"});
    }
    // Trigger input `input` from output `input` of the store it reads, or from the unfed graph input.
    uint64_t TriggerPipe(int input) {
        const int source = mSources[input];
        if (source < 0) {
            return Pipe({0, "unfed", static_cast<uint64_t>(input)}, {Id(kTrigger), "in", static_cast<uint64_t>(input)});
        }
        return Pipe({mSlots[source].node, "out", static_cast<uint64_t>(input)},
                    {Id(kTrigger), "in", static_cast<uint64_t>(input)});
    }

    // --- Steps

    // A capture of a random set of the channels at an offered rate (another one now and then), for a few milliseconds,
    // ended by StopCapture or by a graph Stop (the end arrives after the next Start); a graph Start may come while it
    // runs. A restart of the trigger while samples flow in leaves where it searches unknown: its results are not
    // compared until its next restart between captures.
    void Capture() {
        // Enabling first: the rates offered depend on the channels. Mostly every channel, so that the stores of a
        // capture go on together.
        const int channels = Pick(3) == 0 ? 1 + Pick(7) : 7;
        mLog << "capture of stores";
        for (int slot = 0; slot < 3; ++slot) {
            mEnabled[slot] = ((channels >> slot) & 1) != 0;
            mLog << (mEnabled[slot] ? " " + std::to_string(slot) : "");
            mGraph.Route(
                Id(kCapture),
                std::make_unique<DeviceAdapterActions::EnableChannel>(
                    kVantix8, slot == 2 ? Channel{ChannelType::Analog, 0} : Channel{ChannelType::Digital, slot},
                    mEnabled[slot]));
        }
        const auto options = Offered();
        if (options.empty()) {
            ADD_FAILURE() << "no rates offered";
            return;
        }
        if (Pick(3) == 0) {
            // A rate change, or the same rate again.
            const auto& option = options[static_cast<size_t>(Pick(static_cast<int>(options.size())))];
            mGraph.Route(Id(kCapture), std::make_unique<DeviceAdapterActions::SetSampleRate>(kVantix8, option.digital,
                                                                                             option.analog));
        }
        mRate = Settings().sampleRate;
        mLog << " at " << mRate.digital.value_or(0.0) << "/" << mRate.analog.value_or(0.0);
        if (mEnabled[2] && mRate.analog && (!mCalibration.mCalibrationSets.contains(*mRate.analog) || Pick(3) == 0)) {
            // The filter takes a calibration from its next stream on: a set for a rate captured for the first time,
            // or a new one (a new calibration at the same rate). Its sections pass the samples as they come; the
            // impulse length and group delay are random, the delay no longer than the transient (the filter refuses a
            // longer one).
            CalibrationSet set;
            for (auto& section : set.mDf1SosCoefficients) {
                section.mB0 = 1.0;
            }
            set.mImpulseLength = Pick(49);
            set.mGroupDelay = Pick(static_cast<int>(set.mImpulseLength) + 1);
            mCalibration.mCalibrationSets[*mRate.analog] = {set};
            mLog << ", a calibration of impulse length " << set.mImpulseLength << " and group delay "
                 << set.mGroupDelay;
            auto calibration = std::make_unique<AnalogCalibrationFilterActions::SetCalibration>();
            calibration->mCalibration = mCalibration;
            mGraph.Route(Id(kFilter), std::move(calibration));
        }
        mGraph.Route(Id(kCapture), std::make_unique<StartCapture>(kVantix8));
        mCapture = Device()->captureNumber.value_or(0);
        mLog << ": capture " << mCapture << "\n";

        mCaptureLines = mLines.Text().size();
        mEndedByEdit = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + Pick(8)));
        if (Pick(2) == 0) {
            // Half the captures run until every store of the capture has received samples, however slow the machine.
            WaitFor([&] { return EnabledStoresReceivedSamples(); }, mWatchdog);
        }
        if (Pick(2) == 0) {
            EditDuringCapture();
        }
        if (mEndedByEdit) {
            mAwaitedEnd = mCapture;
            return;
        }
        if (Pick(4) == 0) {
            mLog << "graph Start while capturing\n";
            mGraph.Dispatch(Actions::Start());
            RestartedMidStream();
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + Pick(4)));
        }
        if (Pick(3) == 0) {
            const int times = 1 + Pick(3);
            mLog << "graph Stop and Start " << times << " times while capturing\n";
            for (int time = 0; time < times; ++time) {
                mGraph.Dispatch(Actions::Stop());
                mGraph.Dispatch(Actions::Start());
            }
            RestartedMidStream();
        } else {
            mLog << "stop capture\n";
            mGraph.Route(Id(kCapture), std::make_unique<StopCapture>());
        }
        mAwaitedEnd = mCapture;
    }

    // Whether the store of every channel of the capture has received samples of it.
    bool EnabledStoresReceivedSamples() const {
        for (int slot = 0; slot < 3; ++slot) {
            const Slot& store = mSlots[slot];
            const auto records = store.tap->Copy();
            const bool received = std::any_of(
                records.begin() + static_cast<ptrdiff_t>(store.taken), records.end(), [](const auto& record) {
                    const auto chunk = std::dynamic_pointer_cast<const AnalogData>(record);
                    const auto bits = std::dynamic_pointer_cast<const DigitalData>(record);
                    return (chunk && chunk->GetSampleCount() > 0) || (bits && bits->GetSampleCount() > 0);
                });
            if (mEnabled[slot] && !received) {
                return false;
            }
        }
        return true;
    }

    // Every node restarted somewhere in the capture's stream.
    void RestartedMidStream() {
        for (auto& store : mSlots) {
            store.model.Start();
        }
        mTriggerExact = false;
    }

    // Stop and Start of the graph between captures, once or several times; a step or two may come while it is
    // stopped.
    void StopAndStart() {
        const int times = 1 + Pick(3);
        mLog << "graph Stop and Start " << times << " times\n";
        for (int time = 0; time < times; ++time) {
            mGraph.Dispatch(Actions::Stop());
            if (time + 1 == times && Pick(2) == 0) {
                mLog << "  while stopped: ";
                Pick(2) == 0 ? Clear(Pick(3)) : Spill();
            }
            mGraph.Dispatch(Actions::Start());
        }
        for (auto& store : mSlots) {
            store.model.Start();
        }
        RestartTrigger();
    }

    // A discard at a random time around what the store holds, or a clear at its last sample.
    void Clear(int slot, bool last = false) {
        Slot& store = mSlots[slot];
        if (!store.model.configured) {
            return;
        }
        const int64_t count = store.model.count;
        int64_t sample = count - 1;
        if (!last && Pick(2) == 0) {
            const auto held = store.model.Samples();
            const int64_t low = held.mBegin - 3;
            sample = std::uniform_int_distribution<int64_t>(low, count + 2)(mRandom);
        }
        static constexpr double kParts[] = {0.0, 0.25, 0.5, 0.99};
        const double part = kParts[Pick(static_cast<int>(std::size(kParts)))];
        const Ps time = store.model.line.At(sample) + std::llround(part * PeriodOf(store.model.line.rate));
        mLog << "discard store " << slot << " at sample " << sample << " + " << part << " of " << count << "\n";
        const std::string expected = store.model.Discard(sample);
        auto action = std::make_unique<StoreActions::SetDiscardDataOlderThan>();
        action->mDiscardOlderThan = TimeOf(time);
        EXPECT_EQ(Refusal([&] { mGraph.Route(store.node, std::move(action)); }), expected)
            << "discard of store " << slot;
    }

    void Spill() {
        const int slot = Pick(3);
        const auto path = mDirectory / ("spill-" + std::to_string(mFiles.size()) + ".store");
        mLog << "spill store " << slot << " to file " << mFiles.size() << "\n";
        auto action = std::make_unique<NodeActions::StartSerialization>();
        action->mPath = path.string();
        action->mWriteMode = NodeActions::WriteMode::Overwrite;
        mGraph.Route(mSlots[slot].node, std::move(action));
        mFiles.emplace_back(path.string(), mSlots[slot].model.Spill());
    }

    // A file of the store's kind restored into a new store in its place (its pipes moved to it, the old node removed,
    // the graph started again), or into the store as it is.
    void Restore() {
        const int slot = Pick(3);
        const std::optional<size_t> picked = PickFileOfKind(mFiles, mSlots[slot].analog, mRandom);
        if (!picked) {
            return;
        }
        const size_t file = *picked;
        const bool fresh = Pick(3) != 0;
        mLog << "restore file " << file << " into " << (fresh ? "a new store " : "store ") << slot << "\n";
        Slot& store = mSlots[slot];
        const uint64_t old = store.node;
        if (fresh) {
            AddStore(slot);
        }
        const std::string expected = store.model.Restore(mFiles[file].second);
        auto action = std::make_unique<NodeActions::StartDeserialization>();
        action->mPath = mFiles[file].first;
        const std::string error = Refusal([&] { mGraph.Route(store.node, std::move(action)); });
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_EQ(error.empty(), expected.empty()) << error;
        if (!fresh) {
            return;
        }
        MoveToNewStore(slot, old);
        StartAgain();
    }

    // The pipes of store node `old` moved to the slot's new node, and the old node removed.
    void MoveToNewStore(int slot, uint64_t old) {
        mGraph.RemovePipe(mSlots[slot].pipe);
        for (int input = 0; input < 2; ++input) {
            if (mSources[input] == slot) {
                // The input loses the old store's time line with its pipe: the new store says its own.
                mGraph.RemovePipe(mTriggerPipes[input]);
                mModelTrigger.inputs[input] = ModelInput{};
            }
        }
        mGraph.RemoveNode(old);
        FeedStore(slot);
        for (int input = 0; input < 2; ++input) {
            if (mSources[input] == slot) {
                mTriggerPipes[input] = TriggerPipe(input);
            }
        }
    }

    // New nodes start with the graph's next Start, which restarts every node.
    void StartAgain() {
        mGraph.Dispatch(Actions::Start());
        for (auto& each : mSlots) {
            each.model.Start();
        }
        RestartTrigger();
    }

    // A RemovePipe and an AddPipe move a trigger input to another store's output or to the unfed graph input: the
    // nodes at the ends of both pipes restart.
    void MoveTriggerInput() {
        const int input = Pick(2);
        const int source = Pick(3) - 1;
        mLog << "trigger input " << input << " from " << mSources[input] << " to " << source << "\n";
        mGraph.RemovePipe(mTriggerPipes[input]);
        if (mSources[input] >= 0) {
            mSlots[mSources[input]].model.Start();
        }
        // The input loses its source and with it the time line it had: the new source says its own.
        mModelTrigger.inputs[input] = ModelInput{};
        mSources[input] = source;
        mTriggerPipes[input] = TriggerPipe(input);
        if (source >= 0) {
            mSlots[source].model.Start();
        }
        RestartTrigger();
    }

    void RestartTrigger() {
        mModelTrigger.Start();
        mTriggerExact = true;
    }

    void Arm() {
        if (!mTriggerExact) {
            return;
        }
        mLog << "arm the trigger\n";
        auto settings = std::make_shared<DigitalTriggerSettingsData>();
        settings->mId = 5;
        settings->mEnabled = true;
        DigitalTriggerSettingsData::Edge edge;
        edge.mEdgeChannel = 0;
        edge.mEdgeType = DigitalTriggerSettingsData::EdgeType::Rising;
        settings->mTrigger = edge;
        mSettings.Push(settings);
        mModelTrigger.armed = true;
        mModelTrigger.triggered = false;
        mModelTrigger.Run();
    }

    // --- Edits of the capture's path

    // One or two edits while the capture runs: a path pipe, or a store's, taken out and put back (the capture stays
    // whole: what passed meanwhile is held for the pipe), the capture interface node's pipe taken out and put back (the
    // capture ends with its line, its end reaching the stores behind what it sent), or a creator removed and added
    // again (what it held goes with it, with a line; what it missed the new one drops, with a line).
    void EditDuringCapture() {
        const int edits = 1 + Pick(2);
        for (int edit = 0; edit < edits && !mEndedByEdit; ++edit) {
            const int kind = Pick(10);
            if (kind < 5) {
                const size_t path = 1 + static_cast<size_t>(Pick(static_cast<int>(mPath.size()) - 1));
                mLog << "  during the capture: pipe " << PathText(path) << " out and back\n";
                OutAndBack(path);
            } else if (kind < 7) {
                const int slot = Pick(3);
                mLog << "  during the capture: the pipe of store " << slot << " out and back\n";
                mGraph.RemovePipe(mSlots[slot].pipe);
                std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
                FeedStore(slot);
                mSlots[slot].model.Start();
            } else if (kind < 8) {
                mLog << "  during the capture: the capture interface node's pipe out and back\n";
                OutAndBack(0);
                mEndedByEdit = true;
            } else {
                const Role creators[] = {kDigitalCreator0, kDigitalCreator1, kAnalogCreator};
                const Role creator = creators[Pick(3)];
                mLog << "  during the capture: ";
                Replace(creator);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
        }
    }

    // Between captures: a node of the capture's path removed and added again, or the capture interface node's pipe
    // taken out and put back; the next capture goes through whole.
    void ReplaceNode() {
        const Role roles[] = {kCapture, kSplit, kFilter, kDigitalCreator0, kDigitalCreator1, kAnalogCreator};
        const Role role = roles[Pick(6)];
        if (role == kCapture) {
            mLog << "the capture interface node's pipe out and back\n";
            OutAndBack(0);
            return;
        }
        Replace(role);
    }

    void OutAndBack(size_t path) {
        mGraph.RemovePipe(mPath[path].id);
        std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
        mPath[path].id = Pipe(mPath[path].from, mPath[path].to);
    }

    std::string PathText(size_t path) const {
        const auto& pipe = mPath[path];
        return std::to_string(pipe.from.node) + " " + pipe.from.port + " " + std::to_string(pipe.from.index) + " -> " +
               std::to_string(pipe.to.node);
    }

    // Node `role` removed, with its pipes, and added again under its id with the same pipes (a creator's store pipe
    // too; the filter gets the calibration again).
    void Replace(Role role) {
        const uint64_t node = Id(role);
        mLog << "node " << node << " removed and added again\n";
        std::vector<size_t> pipes;
        for (size_t path = 0; path < mPath.size(); ++path) {
            if (mPath[path].from.node == node || mPath[path].to.node == node) {
                pipes.push_back(path);
                mGraph.RemovePipe(mPath[path].id);
            }
        }
        std::vector<int> stores;
        for (int slot = 0; slot < 3; ++slot) {
            if (mSlots[slot].creator == role) {
                stores.push_back(slot);
                mGraph.RemovePipe(mSlots[slot].pipe);
            }
        }
        mGraph.RemoveNode(node);
        const char* kinds[kRoles] = {};
        kinds[kSplit] = "DisaggregatorNode";
        kinds[kFilter] = "AnalogCalibrationFilter";
        kinds[kDigitalCreator0] = kinds[kDigitalCreator1] = "DigitalCreatorNode";
        kinds[kAnalogCreator] = "AnalogCreatorNode";
        Add(role, kinds[role]);
        if (role == kFilter && !mCalibration.mCalibrationSets.empty()) {
            auto calibration = std::make_unique<AnalogCalibrationFilterActions::SetCalibration>();
            calibration->mCalibration = mCalibration;
            mGraph.Route(Id(kFilter), std::move(calibration));
        }
        for (const size_t path : pipes) {
            mPath[path].id = Pipe(mPath[path].from, mPath[path].to);
        }
        for (const int slot : stores) {
            FeedStore(slot);
            mSlots[slot].model.Start();
        }
    }

    // --- Checks

    template <typename Action>
    static std::string Refusal(Action&& action) {
        try {
            action();
        } catch (const std::exception& thrown) {
            return thrown.what();
        }
        return {};
    }

    std::shared_ptr<const TervanDeviceState> Device() const {
        return mGraph.NodeState<TervanDeviceState>(Id(kCapture));
    }
    const TervanDeviceState::ConnectedDevice& Entry() const {
        mDevice = Device();
        return *std::find_if(mDevice->connectedDevices.begin(), mDevice->connectedDevices.end(),
                             [](const auto& entry) { return entry.deviceId == kVantix8; });
    }
    TervanDeviceState::ConnectedDevice::Settings Settings() const { return Entry().settings; }
    // The rates the instrument offers for the channels enabled now.
    std::vector<TervanDeviceState::SampleRateSetting> Offered() const { return Entry().capabilities.sampleRateOptions; }

    // Waits for the end of the capture that ended, takes what the stores received into the model, waits for the
    // trigger to catch up and compares.
    bool Settle() {
        if (mAwaitedEnd) {
            const uint64_t capture = *mAwaitedEnd;
            const bool stored = WaitFor(
                [&] {
                    return std::all_of(std::begin(mSlots), std::end(mSlots), [&](const Slot& store) {
                        const auto state = mGraph.NodeState<StoreState>(store.node);
                        return state != nullptr && state->mStoredCaptureNumber == capture &&
                               TapHoldsEnd(store, capture);
                    });
                },
                mWatchdog, std::chrono::seconds(20));
            EXPECT_TRUE(stored) << "the stores never showed capture " << capture;
            if (!stored) {
                return false;
            }
            for (int slot = 0; slot < 3; ++slot) {
                TakeCapture(slot, capture);
            }
            mAwaitedEnd.reset();
            if (!EndedTruthfully(capture)) {
                return false;
            }
        }
        mModelTrigger.Run();
        WaitFor([&] { return Matches(); }, mWatchdog, kSettle);
        return Check() && CheckCaptureTogether();
    }

    // The channels of the capture just taken, related to each other as the stores show them (unless a channel of it
    // lost samples, as its line says).
    bool CheckCaptureTogether() {
        const bool together = std::exchange(mChannelsTogether, true);
        std::vector<CapturePart> parts;
        for (Slot& store : mSlots) {
            if (!store.part || !together) {
                store.part.reset();
                continue;
            }
            store.part->end = mGraph.NodeState<StoreState>(store.node)->mDataInterval.mEnd;
            parts.push_back(*store.part);
            store.part.reset();
        }
        for (const std::string& fault : CaptureTogetherFaults(parts)) {
            ADD_FAILURE() << fault;
        }
        const auto has = [&](bool analog) {
            return std::any_of(parts.begin(), parts.end(),
                               [&](const CapturePart& part) { return part.analog == analog && part.samples > 0; });
        };
        if (has(true) && has(false) && std::all_of(parts.begin(), parts.end(), [&](const CapturePart& part) {
                return part.start == parts.front().start;
            })) {
            ++mRelated;
        }
        return !::testing::Test::HasFailure();
    }

    // The capture interface node shows the capture's number, and OtherError exactly when the capture was not stored
    // whole, which a line then says: the edit that ended it, or what a removed creator held or a new one missed.
    bool EndedTruthfully(uint64_t capture) {
        bool cut = false;
        bool error = false;
        const bool consistent = WaitFor(
            [&] {
                const std::string lines = mLines.Text().substr(mCaptureLines);
                const auto device = Device();
                cut = mEndedByEdit ? lines.find("Capture " + std::to_string(capture) + " of device 1000003 ended: ") !=
                                         std::string::npos
                                   : lines.find(" was removed with ") != std::string::npos ||
                                         lines.find(" drops samples ") != std::string::npos;
                error = device->error == TervanDeviceState::CaptureError::OtherError;
                return device->captureNumber == capture && device->error != TervanDeviceState::CaptureError::NoError
                           ? cut && error
                           : !cut && !mEndedByEdit;
            },
            mWatchdog, kSettle);
        EXPECT_TRUE(consistent) << "capture " << capture << ": a line about it " << cut << ", OtherError " << error
                                << (mEndedByEdit ? ", ended by an edit" : "");
        // A capture an edit ended still ends on every channel together; one that lost samples on a channel does not.
        mChannelsTogether = mEndedByEdit || !error;
        return consistent;
    }

    bool TapHoldsEnd(const Slot& store, uint64_t capture) const {
        const auto records = store.tap->Copy();
        for (size_t i = store.taken; i < records.size(); ++i) {
            if (const auto end = std::dynamic_pointer_cast<const CaptureEndData>(records[i])) {
                if (end->mCaptureNumber == capture) {
                    return true;
                }
            }
        }
        return false;
    }

    // What the store received of the capture, up to its end: its configuration first (for an enabled channel only),
    // then its samples, each chunk taken by the model as the store takes it and passed on to the trigger's inputs.
    void TakeCapture(int slot, uint64_t capture) {
        Slot& store = mSlots[slot];
        const auto records = store.tap->Copy();
        bool configured = false;
        int64_t samples = 0;
        int64_t delay = 0;
        for (; store.taken < records.size(); ++store.taken) {
            const auto& record = records[store.taken];
            std::vector<Sent> sent;
            if (const auto configuration = std::dynamic_pointer_cast<const SamplingConfigurationData>(record)) {
                EXPECT_TRUE(mEnabled[slot]) << "a configuration on store " << slot << " not in the capture";
                EXPECT_FALSE(configured) << "a second configuration of the capture on store " << slot;
                EXPECT_EQ(samples, 0) << "store " << slot << "'s configuration behind samples";
                configured = true;
                const double rate = (store.analog ? mRate.analog : mRate.digital).value_or(0.0);
                const auto& received = configuration->mSamplingConfiguration;
                EXPECT_EQ(received.mSampleRate, rate) << "store " << slot;
                if (store.analog) {
                    const CalibrationSet& set = mCalibration.mCalibrationSets.at(rate).front();
                    delay = set.mImpulseLength - set.mGroupDelay;
                }
                EXPECT_EQ(configuration->mDelaySamples, delay) << "store " << slot << "'s stream delay";
                const Ps zero = delay * PeriodOf(rate);
                EXPECT_LT(Off(received.mSampleZeroTime, zero), kTolerance) << "store " << slot << "'s capture zero";
                sent = store.model.Record(received.mSampleRate, zero, delay);
            } else if (const auto chunk = std::dynamic_pointer_cast<const DigitalData>(record)) {
                const auto count = static_cast<int64_t>(chunk->GetSampleCount());
                samples += count;
                sent = store.model.Chunk(count, Levels(slot, *chunk));
            } else if (const auto analog = std::dynamic_pointer_cast<const AnalogData>(record)) {
                const auto count = static_cast<int64_t>(analog->GetSampleCount());
                samples += count;
                sent = store.model.Chunk(count, nullptr);
            } else if (const auto end = std::dynamic_pointer_cast<const CaptureEndData>(record)) {
                EXPECT_EQ(end->mCaptureNumber, capture) << "store " << slot;
                store.model.stored = end->mCaptureNumber;
                ++store.taken;
                break;
            } else {
                ADD_FAILURE() << "an unknown record on store " << slot;
            }
            for (int input = 0; input < 2; ++input) {
                if (mSources[input] == slot) {
                    auto& queue = mModelTrigger.inputs[input].queue;
                    queue.insert(queue.end(), sent.begin(), sent.end());
                }
            }
        }
        EXPECT_TRUE(samples == 0 || configured) << "store " << slot << " got samples without a configuration";
        mLog << "  store " << slot << " took " << samples << " samples\n";
        if (configured && store.model.captureStart) {
            store.part = CapturePart{"store " + std::to_string(slot),
                                     store.analog,
                                     store.model.line.rate,
                                     *store.model.captureStart,
                                     store.model.captureDelay,
                                     samples,
                                     {}};
        }
    }

    // The levels of a digital chunk of a store that the trigger reads; none for another store.
    std::shared_ptr<const std::vector<uint8_t>> Levels(int slot, const DigitalData& chunk) const {
        if (mSources[0] != slot && mSources[1] != slot) {
            return nullptr;
        }
        auto levels = std::make_shared<std::vector<uint8_t>>(chunk.GetSampleCount());
        auto iterator = chunk.IteratorAt(0);
        for (auto& level : *levels) {
            level = iterator->GetState() == Tervan::Digital::BitState_impl::High ? 1 : 0;
            ++*iterator;
        }
        return levels;
    }

    // The trigger's results so far, read from the graph's output.
    void TakeResults() {
        while (auto record = mResults.TryPop()) {
            mTriggerTimes.push_back(static_cast<const DigitalTriggerResultData&>(*record).mTriggerTime);
        }
    }

    // Whether the stores and the trigger show what the model says, for the wait before the comparison.
    bool Matches() {
        TakeResults();
        for (const Slot& store : mSlots) {
            const auto state = mGraph.NodeState<StoreState>(store.node);
            const auto [begin, end] = store.model.Interval();
            if (state == nullptr || Off(state->mDataInterval.mBegin, begin) >= kTolerance ||
                Off(state->mDataInterval.mEnd, end) >= kTolerance) {
                return false;
            }
        }
        const auto trigger = mGraph.NodeState<DigitalTriggerState>(Id(kTrigger));
        if (trigger == nullptr || trigger->mLatestTimesProcessed.size() != mModelTrigger.reported.size()) {
            return false;
        }
        for (const auto& [input, time] : mModelTrigger.reported) {
            const auto shown = trigger->mLatestTimesProcessed.find(Port{"in", static_cast<size_t>(input)});
            if (shown == trigger->mLatestTimesProcessed.end() || Off(shown->second, time) >= kTolerance) {
                return false;
            }
        }
        return !mTriggerExact || mTriggerTimes.size() >= mModelTrigger.results.size() + mResultsBefore;
    }

    bool Check() {
        for (int slot = 0; slot < 3; ++slot) {
            const Slot& store = mSlots[slot];
            const auto state = mGraph.NodeState<StoreState>(store.node);
            const auto configuration = mGraph.NodeState<SynchronousState>(store.node);
            if (state == nullptr || configuration == nullptr) {
                ADD_FAILURE() << "no state of store " << slot;
                continue;
            }
            const auto [begin, end] = store.model.Interval();
            EXPECT_LT(Off(state->mDataInterval.mBegin, begin), kTolerance) << "store " << slot << " interval begin";
            EXPECT_LT(Off(state->mDataInterval.mEnd, end), kTolerance) << "store " << slot << " interval end";
            const auto& sampling = configuration->mSamplingConfiguration;
            EXPECT_EQ(sampling.mSampleRate, store.model.configured ? store.model.line.rate : 0.0) << "store " << slot;
            EXPECT_LT(Off(sampling.mSampleZeroTime, store.model.configured ? store.model.line.zero : 0), kTolerance)
                << "store " << slot << " sample zero";
            if (store.model.configured && sampling.mSampleRate > 0.0) {
                // The samples the store's time line has taken: where its data ends, counted from sample zero.
                const double taken = (state->mDataInterval.mEnd - sampling.mSampleZeroTime) * sampling.mSampleRate;
                EXPECT_EQ(std::llround(taken), store.model.count) << "store " << slot << " sample count";
            }
            EXPECT_EQ(state->mStoredCaptureNumber, store.model.stored) << "store " << slot;
        }

        const auto trigger = mGraph.NodeState<DigitalTriggerState>(Id(kTrigger));
        const auto& progress = trigger->mLatestTimesProcessed;
        EXPECT_EQ(progress.size(), mModelTrigger.reported.size()) << "trigger inputs with progress";
        for (const auto& [input, time] : mModelTrigger.reported) {
            const auto shown = progress.find(Port{"in", static_cast<size_t>(input)});
            if (shown == progress.end()) {
                ADD_FAILURE() << "no progress of trigger input " << input;
                continue;
            }
            EXPECT_LT(Off(shown->second, time), kTolerance) << "trigger input " << input << " progress";
        }
        TakeResults();
        if (mTriggerExact) {
            EXPECT_EQ(mTriggerTimes.size(), mResultsBefore + mModelTrigger.results.size()) << "trigger results";
            for (size_t i = 0; i < mModelTrigger.results.size() && mResultsBefore + i < mTriggerTimes.size(); ++i) {
                EXPECT_LT(Off(mTriggerTimes[mResultsBefore + i], mModelTrigger.results[i]), kTolerance)
                    << "trigger result " << i;
            }
        } else {
            // Results found after a restart in the middle of a stream are not compared; later ones are.
            mResultsBefore = mTriggerTimes.size();
            mModelTrigger.results.clear();
        }
        return !::testing::Test::HasFailure();
    }

    std::mt19937 mRandom;
    const TestSupport::Watchdog& mWatchdog;
    // What the graph writes on the log.
    const TestSupport::LockedStdoutCapture& mLines;
    std::ostringstream mLog;
    TestSupport::TempDirectory mDirectory;
    CaptureGraph mGraph;
    std::vector<uint64_t> mIds;
    uint64_t mNextStoreId = 100;
    Slot mSlots[3];
    PipeWriter mSettings;
    PipeReader mResults;
    // The calibration of the filter: a set for each analog rate captured so far.
    Calibration mCalibration{"4F2A", {{-10.0, 10.0}}, {}};
    // The rates of the capture.
    TervanDeviceState::SampleRateSetting mRate;
    mutable std::shared_ptr<const TervanDeviceState> mDevice;
    bool mEnabled[3] = {};
    uint64_t mCapture = 0;
    std::optional<uint64_t> mAwaitedEnd;
    // The pipes of the capture's path: the capture interface node's first, then the disaggregator's, the filter's and
    // the creators' to their taps.
    struct PathEnds {
        CaptureGraph::End from;
        CaptureGraph::End to;
        uint64_t id = 0;
    };
    std::vector<PathEnds> mPath;
    // The length of the log when the last capture started; whether an edit ended it.
    size_t mCaptureLines = 0;
    bool mEndedByEdit = false;
    // Whether the channels of the last capture taken end together (none lost samples).
    bool mChannelsTogether = true;
    // The store slot each trigger input reads, -1 for the unfed graph input, and the pipes.
    int mSources[2] = {0, -1};
    uint64_t mTriggerPipes[2] = {};
    ModelTrigger mModelTrigger;
    // Whether the trigger's results follow the model: not after a restart in the middle of a stream, until the next
    // restart between captures.
    bool mTriggerExact = true;
    std::vector<Tervan::GraphTime> mTriggerTimes;
    // The results before those the model has, which were not compared.
    size_t mResultsBefore = 0;
    SpilledFiles mFiles;
    // Captures whose analog stream was related to digital ones.
    int mRelated = 0;
};

TEST(GraphTimeLineSequenceTest, StoresAndTheTriggerKeepEachStoresTimeLineThroughTheWholeGraph) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "graph time line sequence");
    constexpr uint32_t kSeeds = 6;
    constexpr int kSteps = 60;
    int related = 0;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string log;
        std::string lines;
        bool passed = false;
        {
            // Refused restores, discards and captures write lines; they are not what is checked here.
            TestSupport::LockedStdoutCapture quiet;
            GraphSequence sequence(seed, watchdog, quiet);
            ASSERT_TRUE(sequence.Build()) << "the simulated instrument never came";
            passed = sequence.Run(kSteps);
            log = sequence.Log();
            related += sequence.Related();
            lines = quiet.Text();
            if (passed) {
                for (const char* fault :
                     {"Repeatable task pass threw an exception", "DisaggregatorNode drops", "discarding extra data"}) {
                    EXPECT_EQ(quiet.Text().find(fault), std::string::npos) << fault << "\n" << quiet.Text();
                }
                passed = !::testing::Test::HasFailure();
            }
        }
        if (!passed) {
            ADD_FAILURE() << "seed " << seed << " failed after these steps:\n"
                          << log << "\nwhat the graph wrote:\n"
                          << lines.substr(lines.size() - std::min<size_t>(lines.size(), 4000));
            return;
        }
    }
    // The relation of the channels was checked, not only passed over.
    EXPECT_GT(related, static_cast<int>(kSeeds)) << "captures whose analog and digital streams were related";
}

} // namespace
