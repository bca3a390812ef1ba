// A whole capture graph on a simulated Vantix 8 (capture interface node, disaggregator, the calibration filter on the
// analog channel, creators, two digital stores and an analog store, a digital trigger on the digital stores), driven
// through random sequences of what a client does (fixed seeds): captures at offered rates with random channel sets,
// ended by StopCapture or by a graph Stop, graph Stops and Starts once or several times (a Start also while a capture
// runs), random calibration sets (impulse lengths and group delays) and new ones between captures, captures the filter
// refuses (its calibration has no set for their rate; also the first capture of an analog store that holds nothing),
// clears at random times, rate changes, spills, restores into new or emptied stores, new stores for every channel, a
// simulation (a stream of no capture) fed to a store between captures in place of its creator, pipes of the trigger
// moved between the stores and an unfed graph input, and edits of the capture's path during captures and between them:
// the pipes of the capture interface node, of the disaggregator's outputs, of the filter, of the creators and of the
// stores taken out and put back (a creator's pipe to a digital store also taken out between captures and put back
// during a later capture or between later ones), the disaggregator, the filter, the creators, a store and the capture
// interface node removed and added again (in a running graph and in a stopped one, with the capture and its end queued
// in them), the filter bypassed (the disaggregator piped straight to the analog creator) and put back, a digital
// store's pipe moved to the other digital creator, a consumer of the disaggregator's outputs (a digital creator, the
// filter) moved to another index of its port, whose channel the captures enable only now and then, and back again
// (during captures and between them), and the disaggregator's input pipe taken away during a capture or between
// captures and put back once whole captures ran without it. A node added to a running graph is started as a client
// must start it: by the graph's Start or by a StartExecution of its own.
//
// Each store is fed through a tap that records what it receives, and the model of the stores' time lines takes each
// capture's records from there, deciding itself where they lie: nothing it uses of a capture comes from the records'
// own account of it. A second pipe of the capture interface node ("out" 1, which the test gives it) records what each
// capture sends; from its bytes and its stream layout the test works out how far the capture's stream ran on each
// output and how long the capture is, and so where each capture starts on the capture line (each where the one before
// ended), and from its own edits which capture the records name as the one before and which ends an output kept for a
// pipe added back mark as missed. Only where a capture interface node removed took part of a capture along before the
// tap had it does the test take the start of the next capture from its records, and the units its stream ran from the
// first end the disaggregator makes for it (checking them against each other). After every step, once the stores show
// the last capture's end, each store's data interval, sample zero, sample count and stored capture number, the chunks
// it sent on its output (a sink there records them: their samples, and the value of every sample it filled in), its
// lines about what it lacked, left out, held past a capture's end or dropped (the counts and the captures they name),
// where its records say each capture starts on the capture line, and the trigger's progress and results, are compared
// with it; every line about what a removed node held for a pipe to be added back says so and names the captures among
// it, the capture of each end among them too. After every capture the stores that took it are related to each other,
// whatever each of them missed of it: those whose time lines began together place the capture at the same place and end
// it together, each within one period of the slower rate. A capture is stored whole unless an edit that can lose
// samples came during it; one that is not stored whole ends with a line that says why, and the capture interface node
// shows OtherError exactly then.
//
// VELOCORE_TIMELINE_SEEDS=first-last runs other seeds than the fixed set.

#include "analog_calibration_filter/SetCalibration.h"
#include "analyzer_node/SimulationOutputs.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/Stop.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/node/StartDeserialization.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StartSerialization.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/engine/execution/PassGate.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/calibration/Calibration.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/CaptureTransferData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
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
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <set>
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

// What the taps and the sinks on the stores' outputs take.
const std::vector<std::string> kChunkTypes{DigitalData::TypeId().GetName(), AnalogData::TypeId().GetName(),
                                           SamplingConfigurationData::TypeId().GetName(),
                                           CaptureEndData::TypeId().GetName()};
// A store's sink has the store's id plus this, on the store's output index kSinkIndex.
constexpr uint64_t kSinkIds = 1000;
constexpr uint64_t kSinkIndex = 5;

// What the raw transfers of one capture tell, as the capture interface node sent them: the layout of its stream (from
// its settings), the bytes of the transfers (each counted once, by its number in the capture), and whether its end
// came.
struct RawCapture {
    std::shared_ptr<const DisaggregatorSettingsData> settings;
    std::set<uint64_t> transfers;
    uint64_t bytes = 0;
    bool ended = false;

    // How far the stream of each output ran in the whole units of the bytes sent: `analog` channel `channel` or a
    // digital one; none for an output the capture did not enable. With `units`, as far as so many units carry it.
    std::optional<Extent> OutputExtent(bool analog, size_t channel, std::optional<int64_t> units = std::nullopt) const {
        const auto* layout = settings ? std::get_if<Vantix8Settings>(&settings->mModelSettings) : nullptr;
        if (layout == nullptr) {
            return std::nullopt;
        }
        const uint64_t cycle = uint64_t{layout->GetEnabledDigitalChannelCount()} * layout->mDigitalWordBytes *
                                   layout->mDigitalWordsPerCycle +
                               uint64_t{layout->GetEnabledAnalogChannelCount()} * layout->mAnalogGroupBytes *
                                   layout->mAnalogGroupsPerCycle;
        if (cycle == 0) {
            return std::nullopt;
        }
        if (!units) {
            units = static_cast<int64_t>(bytes / cycle);
        }
        if (analog) {
            if (layout->mAnalogChannelEnabled[channel] != 1) {
                return std::nullopt;
            }
            // Each group of three bytes packs two samples.
            return Extent{settings->mAnalogSamplingConfigurations[channel].mSampleRate,
                          *units * layout->mAnalogGroupsPerCycle * (layout->mAnalogGroupBytes * 2 / 3)};
        }
        if (layout->mDigitalChannelEnabled[channel] != 1) {
            return std::nullopt;
        }
        // A digital word carries eight samples a byte.
        return Extent{settings->mDigitalSamplingConfigurations[channel].mSampleRate,
                      *units * layout->mDigitalWordsPerCycle * layout->mDigitalWordBytes * 8};
    }

    // The capture's length on its capture line: its longest stream, by time.
    std::optional<Extent> Length() const {
        std::optional<Extent> longest;
        for (const bool analog : {false, true}) {
            for (size_t channel = 0; channel < DisaggregatorSettingsData::kChannelCount; ++channel) {
                const std::optional<Extent> extent = OutputExtent(analog, channel);
                if (extent && extent->rate > 0.0 &&
                    (!longest ||
                     extent->samples * PeriodOf(extent->rate) > longest->samples * PeriodOf(longest->rate))) {
                    longest = extent;
                }
            }
        }
        return longest;
    }
};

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
    kSpare0,
    kSpare1,
    kRawTap,
    kPlugIn,
    kRoles
};

// The channels the captures enable: digital 0 and 1 and analog 0, which the stores' paths carry (channels 0, 1 and 2),
// and the channels of the indexes of the disaggregator that their consumers are moved to now and then (digital 2 and 3,
// analog 1: channels 3, 4 and 5).
constexpr int kChannels = 6;
struct ChannelIndex {
    bool analog = false;
    uint64_t index = 0;
};
constexpr ChannelIndex kChannelIndexes[kChannels] = {{false, 0}, {false, 1}, {true, 0},
                                                     {false, 2}, {false, 3}, {true, 1}};

// The channel a creator carries from its own index of the disaggregator.
int HomeChannel(Role creator) {
    return creator == kDigitalCreator0 ? 0 : creator == kDigitalCreator1 ? 1 : 2;
}

// The consumers of the disaggregator's outputs that the test moves to another index of the same port and back: the
// path pipe from its index (digital-out 0 and 1, analog-out 0 to the filter, or to the analog creator while the filter
// is bypassed), the creator whose store the path feeds, and the channels of its own index and of the other one.
struct SplitPath {
    size_t path = 0;
    Role creator = kDigitalCreator0;
    int home = 0;
    int away = 0;
};

// The lines that say a capture was not stored whole, and why.
const char* const kLossLines[] = {
    " was removed with ", " was removed holding ", " drops ",
    " ends capture ",     " refuses capture ",     "the capture is not stored whole",
};

// Whether a line about a loss concerns capture `capture`: it names it, or names no capture at all.
bool Concerns(const std::string& line, uint64_t capture) {
    bool named = false;
    for (size_t at = line.find("apture"); at != std::string::npos; at = line.find("apture", at + 1)) {
        size_t next = at + 6;
        if (next < line.size() && line[next] == 's') {
            ++next;
        }
        // "capture 3", "captures 2, 3 and 5"
        while (next + 1 < line.size() && line[next] == ' ' &&
               std::isdigit(static_cast<unsigned char>(line[next + 1]))) {
            size_t end = next + 1;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
                ++end;
            }
            named = true;
            if (std::stoull(line.substr(next + 1, end - next - 1)) == capture) {
                return true;
            }
            next = line.compare(end, 5, " and ") == 0 ? end + 4 : line.compare(end, 2, ", ") == 0 ? end + 1 : end;
        }
    }
    return !named;
}

// The test's failed assertions so far: a seed fails by those it adds.
int FailedParts() {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int part = 0; part < result->total_part_count(); ++part) {
        failed += result->GetTestPartResult(part).failed() ? 1 : 0;
    }
    return failed;
}

// A plug-in's simulation as the analyzer node sends it: the chunks the graph's input "steps" brings leave on
// "simulation" 0 through the analyzer node's simulation outputs, which send no record of their own, hold what is made
// for a store whose pipe went, and say a store that comes lacking what was made before.
class SimulationSource final : public Kernel {
public:
    static constexpr char kPlace[] = " in the sequence";
    static constexpr uint64_t kRun = 1;

    SimulationSource() : Kernel(DigitalCreatorNode::TypeId()) {}

    std::shared_ptr<NodeState> GetInitialState() override {
        auto state = std::make_shared<NodeState>();
        state->mName = "simulation";
        state->mInputPorts.emplace("in", PortDescription{1, {DigitalData::TypeId().GetName()}, {}});
        state->mOutputPorts.emplace("simulation", PortDescription{16, {DigitalData::TypeId().GetName()}, {}});
        return state;
    }
    void Initialize(Tervan::Redux::ReduxStore&,
                    InternalPipeDock&& dock,
                    Tervan::DependencyInjector,
                    const Configuration&) override {
        mDock = std::move(dock);
        mReader = mDock.GetInputReader("in", 0);
    }
    bool IsValid(Tervan::Redux::ReduxStore::Dispatcher&) override { return true; }
    bool ShouldProcess(const std::map<Port, PipeState>& pipeStates) override {
        return mOutputs.HasHandOverDue() || Kernel::ShouldProcess(pipeStates);
    }
    void StartExecution(Tervan::Redux::ReduxStore::Dispatcher& dispatcher) override {
        const auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
        {
            const auto open = mGate.Open();
            mOutputs.Open(mDock, state->mOutputPorts.at("simulation").mAttachedIndexes);
        }
        if (mOutputs.HasHandOverDue()) {
            (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
        }
    }
    void Execute(Tervan::Redux::ReduxStore::Dispatcher& dispatcher) override {
        {
            const auto pass = mGate.EnterPass();
            if (!pass.owns_lock()) {
                return;
            }
            // One simulation, which runs throughout.
            mOutputs.HandOver(kRun);
            while (auto chunk = mReader.TryPop()) {
                mOutputs.Push({{0, std::move(chunk)}}, kRun);
            }
        }
        dispatcher.Dispatch(NodeActions::CheckIfShouldProcess());
    }
    void ShutdownExecution(Tervan::Redux::ReduxStore::Dispatcher&) override { mGate.Shut(); }
    std::vector<std::unique_ptr<Tervan::Converter>> GetConverters() override { return {}; }

private:
    InternalPipeDock mDock;
    PipeReader mReader;
    PassGate mGate;
    SimulationOutputs mOutputs{uint64_t{1} << 30, kPlace};
};

// One store of the graph: its node, fed from its creator through a tap that records what the store receives, and the
// model of its time line.
struct Slot {
    bool analog = false;
    Role creator = kDigitalCreator0;
    Role tap = kDigitalTap0;
    uint64_t node = 0;
    // The pipe from the creator's output `feedIndex` to the tap, and the one from the tap to the store.
    uint64_t feedPipe = 0;
    uint64_t feedIndex = 0;
    uint64_t storePipe = 0;
    std::shared_ptr<RecordingSink::Log> log;
    // The tap's records the model has taken.
    size_t taken = 0;
    ModelStore model;
    // A sink on the store's output, with what the model says the store sent there that was not compared yet, and the
    // sink's records compared so far.
    uint64_t sink = 0;
    uint64_t sinkPipe = 0;
    std::shared_ptr<RecordingSink::Log> sent;
    std::deque<Sent> expected;
    size_t compared = 0;
    int chunksCompared = 0;
    // The capture during which the store was put back, and whether what it has of that capture is still to come.
    uint64_t putBackIn = 0;
    bool unsettled = false;
    // The time line the store is on (CapturePart::line).
    int line = 0;
    // The creators whose output the store's tap left, with the capture that output holds the stream of for a pipe
    // added back (the one that ran when the pipe went, else the next one).
    std::map<Role, uint64_t> heldBy;
    // The output of each creator the tap left last.
    std::map<Role, uint64_t> leftAt;
    // The creator that fed the tap from each record of its log on, and the channel of the disaggregator's index it
    // was fed from.
    struct Source {
        size_t from = 0;
        Role creator = kDigitalCreator0;
        int channel = 0;
    };
    std::vector<Source> sources;
    // Outputs piped back to the tap, or to its creator, that held a stream for it: from which record of the tap's log
    // on, the creator, the capture whose stream it held, the first capture that ran after the pipe came back, and the
    // channel of the stream. The ends of the captures between reach the store from there, each marked as missed where
    // its stream went out meanwhile.
    struct Held {
        size_t from = 0;
        Role creator = kDigitalCreator0;
        uint64_t capture = 0;
        uint64_t back = 0;
        int channel = 0;
    };
    std::vector<Held> held;
    // The tap's pipe from its creator is away (taken out between captures; heldBy says what the output holds).
    bool feedAway = false;
    // The store holds simulated samples that the next capture's samples may lie over.
    bool simulated = false;
    // The store's part in the last capture, while it is to be related to the others.
    std::optional<CapturePart> part;
};

class GraphSequence {
public:
    GraphSequence(uint32_t seed, const TestSupport::Watchdog& watchdog, const TestSupport::LockedStdoutCapture& lines)
        : mRandom(seed), mWatchdog(watchdog), mFailedBefore(FailedParts()), mLines(lines) {}

    // Builds the graph and waits for the instrument; false when it never came.
    bool Build() {
        mIds.resize(kRoles);
        std::iota(mIds.begin(), mIds.end(), 1);
        std::shuffle(mIds.begin(), mIds.end(), mRandom);
        Actions::SetPorts ports;
        ports.mInputPorts.emplace("trigger", PortDescription{1, {DigitalTriggerSettingsData::TypeId().GetName()}, {}});
        ports.mInputPorts.emplace("unfed", PortDescription{2, {DigitalData::TypeId().GetName()}, {}});
        ports.mInputPorts.emplace("simulation", PortDescription{1, kChunkTypes, {}});
        ports.mInputPorts.emplace("steps", PortDescription{1, {DigitalData::TypeId().GetName()}, {}});
        ports.mOutputPorts.emplace("triggered", PortDescription{1, {DigitalTriggerResultData::TypeId().GetName()}, {}});
        mGraph.Dispatch(ports);
        mGraph.Root().ConnectInput(PipeReader(mSettings), "trigger", 0);
        mResults = mGraph.Root().ConnectOutput("triggered", 0);
        mGraph.Root().ConnectInput(PipeReader(mSimulation), "simulation", 0);
        mGraph.Root().ConnectInput(PipeReader(mPlugInSteps), "steps", 0);

        AddCaptureNode();
        Add(kSplit, "DisaggregatorNode");
        Add(kFilter, "AnalogCalibrationFilter");
        Add(kDigitalCreator0, "DigitalCreatorNode");
        Add(kDigitalCreator1, "DigitalCreatorNode");
        Add(kAnalogCreator, "AnalogCreatorNode");
        Add(kTrigger, "DigitalTriggerNode");
        mGraph.AddNode(Id(kPlugIn), "DigitalCreatorNode", std::make_unique<SimulationSource>());
        Pipe({0, "steps"}, {Id(kPlugIn), "in"});
        PathPipe({Id(kCapture), "out"}, {Id(kSplit), "in"});
        auto raw = std::make_unique<RecordingSink>(
            DigitalCreatorNode::TypeId(), std::vector<std::string>{VectorData<uint8_t>::TypeId().GetName(),
                                                                   DisaggregatorSettingsData::TypeId().GetName(),
                                                                   CaptureEndData::TypeId().GetName()});
        mRawLog = raw->GetLog();
        mGraph.AddNode(Id(kRawTap), "DigitalCreatorNode", std::move(raw));
        PipeRawTap();
        const size_t digital0 = PathPipe({Id(kSplit), "digital-out", 0}, {Id(kDigitalCreator0), "in"});
        const size_t digital1 = PathPipe({Id(kSplit), "digital-out", 1}, {Id(kDigitalCreator1), "in"});
        mFilterIn = PathPipe({Id(kSplit), "analog-out", 0}, {Id(kFilter), "in"});
        mSplitPaths[0] = {digital0, kDigitalCreator0, 0, 3};
        mSplitPaths[1] = {digital1, kDigitalCreator1, 1, 4};
        mSplitPaths[2] = {mFilterIn, kAnalogCreator, 2, 5};
        for (int split = 0; split < 3; ++split) {
            mSplitAt[split] = mSplitPaths[split].home;
        }
        mFilterOut = PathPipe({Id(kFilter), "out"}, {Id(kAnalogCreator), "in"});
        const std::vector<std::string>& types = kChunkTypes;
        const Role taps[] = {kDigitalTap0, kDigitalTap1, kAnalogTap};
        for (int slot = 0; slot < 3; ++slot) {
            Slot& store = mSlots[slot];
            store.analog = slot == 2;
            store.creator = store.analog ? kAnalogCreator : slot == 0 ? kDigitalCreator0 : kDigitalCreator1;
            store.tap = taps[slot];
            auto sink = std::make_unique<RecordingSink>(
                store.analog ? AnalogCreatorNode::TypeId() : DigitalCreatorNode::TypeId(), types);
            store.log = sink->GetLog();
            mGraph.AddNode(Id(store.tap), store.analog ? "AnalogCreatorNode" : "DigitalCreatorNode", std::move(sink));
            Feed(slot);
            AddStore(slot);
            PipeStore(slot);
        }
        // A digital creator whose store was moved to the other one still has an output: the graph starts.
        for (const auto& [spare, creator] :
             {std::pair{kSpare0, kDigitalCreator0}, std::pair{kSpare1, kDigitalCreator1}}) {
            mGraph.AddNode(Id(spare), "DigitalCreatorNode",
                           std::make_unique<RecordingSink>(DigitalCreatorNode::TypeId(), types));
            mSparePipes[spare == kSpare0 ? 0 : 1] = Pipe({Id(creator), "out", 3}, {Id(spare), "in"});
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
            } else if (kind < 90) {
                Arm();
            } else if (kind < 97) {
                ReplaceNode();
            } else if (kind < 98) {
                Simulate(Pick(3));
            } else if (kind < 99) {
                PlugInSimulate(Pick(2));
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
    // The captures whose analog store was related to a digital one on its time line.
    int Related() const { return mRelated; }
    // The captures that lost samples to an edit, with their lines.
    int Lossy() const { return mLossyCaptures; }
    // The captures during which an edit that may lose samples came: the seed's steps decide these, where the timing
    // of the run decides whether such an edit lost any.
    int MayLose() const { return mMayLoseCaptures; }
    int Captures() const { return mCaptures; }
    // Taps moved between their creator's outputs, and stores fed a plug-in's simulation.
    int Moves() const { return mMoves; }
    int PlugInSimulations() const { return mPlugInSimulations; }
    // Consumers of the disaggregator moved to another index of its port or back, and captures none of which reached
    // the disaggregator (its input pipe away).
    int SplitMoves() const { return mSplitMoves; }
    int MissedAtSplit() const { return static_cast<int>(mSplitMissed.size()); }
    // What the stores' models met of records that came late, and of captures lacked with no rate.
    ModelStore::Seen Seen() const {
        ModelStore::Seen seen = mSeenBefore;
        for (const Slot& store : mSlots) {
            seen += store.model.seen;
        }
        return seen;
    }

private:
    int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(mRandom); }
    uint64_t Id(Role role) const { return mIds.at(role); }

    void Add(Role role, const std::string& kind) { mGraph.AddNode(Id(role), kind); }
    // The capture interface node, with a second index on "out" for the tap of what the capture sends.
    void AddCaptureNode() {
        mGraph.AddNode(Id(kCapture), "UsbInterfaceNode", std::make_unique<TestSupport::TappedCaptureNode>());
    }
    void PipeRawTap() { mRawPipe = Pipe({Id(kCapture), "out", 1}, {Id(kRawTap), "in"}); }
    uint64_t Pipe(const CaptureGraph::End& from, const CaptureGraph::End& to) { return mGraph.AddPipe(from, to); }
    // A pipe of the capture's path, kept with its ends so that an edit can take it out and put it back; its index.
    size_t PathPipe(const CaptureGraph::End& from, const CaptureGraph::End& to) {
        mPath.push_back({from, to, Pipe(from, to)});
        return mPath.size() - 1;
    }

    // New stores for every channel, which hold nothing (the stores of every channel then start the next capture
    // together again); the old nodes go, and the graph starts again.
    void Renew() {
        if (Unsettled()) {
            return;
        }
        mLog << "new stores\n";
        for (int slot = 0; slot < 3; ++slot) {
            const auto [old, oldSinkPipe] = std::pair{mSlots[slot].node, mSlots[slot].sinkPipe};
            AddStore(slot);
            MoveToNewStore(slot, old, oldSinkPipe);
        }
        StartAgain();
    }

    bool SimulatedStores() const {
        return std::any_of(std::begin(mSlots), std::end(mSlots), [](const Slot& store) { return store.simulated; });
    }

    // Whether a store put back during the last capture has yet to get what comes of it: the store is not compared, nor
    // changed by the steps that need to know what it holds, until it takes the next capture.
    bool Unsettled() const {
        return std::any_of(std::begin(mSlots), std::end(mSlots), [](const Slot& store) { return store.unsettled; });
    }

    // A new store node for the slot, with an empty model.
    void AddStore(int slot) {
        Slot& store = mSlots[slot];
        store.node = mNextStoreId++;
        mGraph.AddNode(store.node, store.analog ? "AnalogStore" : "DigitalStore");
        mSeenBefore += store.model.seen;
        store.model = ModelStore{};
        store.model.analog = store.analog;
        store.simulated = false;
        store.sink = store.node + kSinkIds;
        auto sink = std::make_unique<RecordingSink>(
            store.analog ? AnalogCreatorNode::TypeId() : DigitalCreatorNode::TypeId(), kChunkTypes);
        store.sent = sink->GetLog();
        store.expected.clear();
        store.compared = 0;
        store.chunksCompared = 0;
        mGraph.AddNode(store.sink, store.analog ? "AnalogCreatorNode" : "DigitalCreatorNode", std::move(sink));
        store.sinkPipe = Pipe({store.node, "out", kSinkIndex}, {store.sink, "in"});
    }

    // The store node of the slot removed, with its output's sink and their pipes.
    void RemoveStore(int slot) {
        Slot& store = mSlots[slot];
        mGraph.RemovePipe(store.sinkPipe);
        mGraph.RemoveNode(store.sink);
        mGraph.RemoveNode(store.node);
    }
    // The tap, fed by the slot's creator.
    void Feed(int slot) {
        Slot& store = mSlots[slot];
        store.sources.push_back({store.log->Size(), store.creator, ChannelFed(store.creator)});
        store.feedPipe = Pipe({Id(store.creator), "out", store.feedIndex}, {Id(store.tap), "in"});
        store.feedAway = false;
    }
    // The store, fed by its tap.
    void PipeStore(int slot) {
        Slot& store = mSlots[slot];
        store.storePipe = Pipe({Id(store.tap), "out"}, {store.node, "in"});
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
    // runs, and while the graph is stopped a node of the path may go, with what it holds of the capture. A restart of
    // the trigger while samples flow in leaves where it searches unknown: its results are not compared until its next
    // restart between captures.
    void Capture() {
        // Enabling first: the rates offered depend on the channels. Mostly every channel, so that the stores of a
        // capture go on together.
        const int channels = Pick(3) == 0 ? 1 + Pick(7) : 7;
        mLog << "capture of channels";
        for (int channel = 0; channel < kChannels; ++channel) {
            // The channel of an index a consumer of the disaggregator was moved to, now and then: the capture enables
            // several.
            mEnabled[channel] = channel < 3 ? ((channels >> channel) & 1) != 0 : SplitAwayOn(channel) && Pick(2) == 0;
            mLog << (mEnabled[channel] ? " " + std::to_string(channel) : "");
        }
        EnableChannels();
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
        // What the graph says of the capture comes from here on; a line about an earlier one names it.
        mCaptureLines = mLines.Text().size();
        // A store that holds simulated samples leaves out what of the capture lies where they lie.
        mLossy = SimulatedStores();
        mRefusing = false;
        mCaptureNodeReplaced = false;
        if (mEnabled[ChannelFed(kAnalogCreator)] && mRate.analog && !mBypassed) {
            if (!mSlots[2].model.configured && !mSlots[2].model.lastPart && Pick(3) == 0) {
                // The first capture of an analog store that holds nothing, refused: the filter has no set for its rate
                // (a set of impulse length 0 for the captures after it).
                mCalibration.mCalibrationSets[*mRate.analog] = {PassingSet(0, 0)};
                Calibration without = mCalibration;
                without.mCalibrationSets.erase(*mRate.analog);
                mLog << ", the first capture of the analog store refused (no set for the rate)";
                SetCalibration(without);
                mRefusing = true;
                mLossy = true;
            } else if (!mCalibration.mCalibrationSets.contains(*mRate.analog) || Pick(3) == 0) {
                // The filter takes a calibration from its next stream on: a set for a rate captured for the first
                // time, or a new one (a new calibration at the same rate). Its sections pass the samples as they come;
                // the impulse length and group delay are random, the delay not past the transient.
                const int impulse = Pick(49);
                const CalibrationSet set = PassingSet(impulse, Pick(impulse + 1));
                mCalibration.mCalibrationSets[*mRate.analog] = {set};
                mLog << ", a calibration of impulse length " << set.mImpulseLength << " and group delay "
                     << set.mGroupDelay;
                SetCalibration(mCalibration);
            } else if (Pick(8) == 0) {
                // A calibration without a set for the capture's rate: the filter refuses the capture.
                Calibration without = mCalibration;
                without.mCalibrationSets.erase(*mRate.analog);
                mLog << ", a calibration without a set for the rate";
                SetCalibration(without);
                mRefusing = true;
                mLossy = true;
            }
        }
        mGraph.Route(Id(kCapture), std::make_unique<StartCapture>(kVantix8));
        mCapture = Device()->captureNumber.value_or(0);
        Begun();
        mCapturing = true;
        ++mCaptures;
        mLog << ": capture " << mCapture << "\n";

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
            mCapturing = false;
            return;
        }
        if (mInputAway) {
            mLog << "stop capture\n";
            mGraph.Route(Id(kCapture), std::make_unique<StopCapture>());
            mCapturing = false;
            EXPECT_TRUE(WaitFor([&] { return RawHoldsEnd(mCapture); }, mWatchdog, std::chrono::seconds(20)))
                << "the tap never took the end of capture " << mCapture;
            InputBack(Pick(3));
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
                mStopped = true;
                if (time == 0 && Pick(5) == 0) {
                    // What the capture sent waits in the stopped nodes: a node of its path goes with it, or a store
                    // with what its input holds; or the capture interface node goes, ending the capture.
                    const int kind = Pick(7);
                    const Role roles[] = {kSplit, kFilter, kDigitalCreator0, kDigitalCreator1, kAnalogCreator};
                    if (kind < 5 && !(roles[kind] == kFilter && mBypassed)) {
                        mLog << "  while stopped: ";
                        Replace(roles[kind]);
                        mLossy = true;
                    } else if (kind == 5) {
                        mLog << "  while stopped: ";
                        ReplaceStore(Pick(3));
                        mLossy = true;
                    } else if (kind == 6) {
                        mLog << "  while stopped: ";
                        ReplaceCaptureNode();
                    }
                }
                mGraph.Dispatch(Actions::Start());
                mStopped = false;
                AwaitDevice();
            }
            RestartedMidStream();
        } else if (Pick(6) == 0) {
            // The capture's end on its way along the path when the graph stops: a node of the path goes with what
            // it holds, the end too where it waits there.
            const Role roles[] = {kSplit, kFilter, kDigitalCreator0, kDigitalCreator1, kAnalogCreator};
            const Role role = roles[Pick(5)];
            mLog << "stop capture and graph Stop at once\n  while stopped: ";
            mGraph.Route(Id(kCapture), std::make_unique<StopCapture>());
            mGraph.Dispatch(Actions::Stop());
            mStopped = true;
            if (!(role == kFilter && mBypassed)) {
                Replace(role);
                mLossy = true;
            } else {
                mLog << "nothing (the filter is bypassed)\n";
            }
            mGraph.Dispatch(Actions::Start());
            mStopped = false;
            RestartedMidStream();
        } else {
            mLog << "stop capture\n";
            mGraph.Route(Id(kCapture), std::make_unique<StopCapture>());
        }
        mAwaitedEnd = mCapture;
        mCapturing = false;
    }

    // A short capture of the channels as they are, stopped at once, whole.
    void FollowUp() {
        mLog << "a capture right after\n";
        if (mCaptureNodeReplaced) {
            // The capture interface node put in place of the one that took the last capture has its own settings.
            SettingsAgain();
        }
        StartAsItIs();
        mLog << ": capture " << mCapture << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mGraph.Route(Id(kCapture), std::make_unique<StopCapture>());
        mAwaitedEnd = mCapture;
    }

    // The channels and the rate of the last capture again.
    void SettingsAgain() {
        EnableChannels();
        mGraph.Route(Id(kCapture),
                     std::make_unique<DeviceAdapterActions::SetSampleRate>(kVantix8, mRate.digital, mRate.analog));
    }

    // A capture of the channels at the rate the instrument has, started.
    void StartAsItIs() {
        mRate = Settings().sampleRate;
        mCaptureLines = mLines.Text().size();
        // As any capture, it may leave out what lies where a store holds simulated samples.
        mLossy = SimulatedStores();
        mEndedByEdit = false;
        mCaptureNodeReplaced = false;
        mGraph.Route(Id(kCapture), std::make_unique<StartCapture>(kVantix8));
        mCapture = Device()->captureNumber.value_or(0);
        Begun();
        ++mCaptures;
    }

    // What the test knows of the capture that began: the channels it enables, the capture whose end the disaggregator
    // passed on last (which the records of this capture name as the one before it).
    void Begun() {
        int channels = 0;
        for (int channel = 0; channel < kChannels; ++channel) {
            channels |= mEnabled[channel] ? 1 << channel : 0;
        }
        mChannelsOf[mCapture] = channels;
        mPreviousOf[mCapture] = mSplitEnded;
    }

    // The channels of mEnabled enabled on the instrument, the others not.
    void EnableChannels() {
        for (int channel = 0; channel < kChannels; ++channel) {
            const ChannelIndex& index = kChannelIndexes[channel];
            mGraph.Route(Id(kCapture), std::make_unique<DeviceAdapterActions::EnableChannel>(
                                           kVantix8,
                                           Channel{index.analog ? ChannelType::Analog : ChannelType::Digital,
                                                   static_cast<int>(index.index)},
                                           mEnabled[channel]));
        }
    }

    // Whether capture `capture` enabled `channel`.
    bool Enables(uint64_t capture, int channel) const {
        const auto channels = mChannelsOf.find(capture);
        return channels != mChannelsOf.end() && ((channels->second >> channel) & 1) != 0;
    }

    // The channel whose stream reaches `creator` from the disaggregator now.
    int ChannelFed(Role creator) const {
        for (int split = 0; split < 3; ++split) {
            if (mSplitPaths[split].creator == creator) {
                return mSplitAt[split];
            }
        }
        return HomeChannel(creator);
    }

    // Whether a consumer of the disaggregator is on another index than its own; on the index of `channel`.
    bool SplitAway() const {
        return std::any_of(std::begin(mSplitPaths), std::end(mSplitPaths),
                           [&](const SplitPath& split) { return mSplitAt[&split - mSplitPaths] != split.home; });
    }
    bool SplitAwayOn(int channel) const {
        return std::any_of(std::begin(mSplitPaths), std::end(mSplitPaths), [&](const SplitPath& split) {
            return split.away == channel && mSplitAt[&split - mSplitPaths] == channel;
        });
    }
    // Whether node `role` is the disaggregator, or the consumer of one of its outputs, while a consumer is away from
    // its own index or its input pipe is away: it stays in place meanwhile. So it stays too during the capture in which
    // a consumer came back to an index that held a stream for it: what the index held may still be on its way through
    // the consumer.
    bool KeptInPlace(Role role) const {
        const bool returned = mSplitReturnedIn == mCapture && mSplitReturnedIn != 0;
        if (role == kSplit && (mInputAway || SplitAway() || returned)) {
            return true;
        }
        for (int split = 0; split < 3; ++split) {
            const SplitPath& path = mSplitPaths[split];
            const Role consumer = path.path == mFilterIn ? (mBypassed ? kAnalogCreator : kFilter) : path.creator;
            if ((mSplitAt[split] != path.home || returned) && role == consumer) {
                return true;
            }
        }
        return false;
    }
    // Whether a tap's pipe is off its creator, or a creator's output holds a stream for a tap.
    bool TapsHeld() const {
        return std::any_of(std::begin(mSlots), std::end(mSlots),
                           [](const Slot& store) { return store.feedAway || !store.heldBy.empty(); });
    }

    // A calibration set whose sections pass the samples as they come.
    static CalibrationSet PassingSet(int impulseLength, int groupDelay) {
        CalibrationSet set;
        for (auto& section : set.mDf1SosCoefficients) {
            section.mB0 = 1.0;
        }
        set.mImpulseLength = impulseLength;
        set.mGroupDelay = groupDelay;
        return set;
    }

    // The filter's calibration has a set for the analog rate of the last capture from now on (the filter takes a
    // calibration from its next stream on), unless it refuses that capture on purpose.
    void CalibrateForRate() {
        if (!mBypassed && !mRefusing && mRate.analog && !mCalibration.mCalibrationSets.contains(*mRate.analog)) {
            mCalibration.mCalibrationSets[*mRate.analog] = {PassingSet(0, 0)};
            SetCalibration(mCalibration);
        }
    }

    void SetCalibration(const Calibration& calibration) {
        auto action = std::make_unique<AnalogCalibrationFilterActions::SetCalibration>();
        action->mCalibration = calibration;
        mGraph.Route(Id(kFilter), std::move(action));
    }

    // Whether the store of every channel of the capture has received samples of it.
    bool EnabledStoresReceivedSamples() const {
        for (const Slot& store : mSlots) {
            const auto records = store.log->Copy();
            const bool received = std::any_of(
                records.begin() + static_cast<ptrdiff_t>(store.taken), records.end(), [](const auto& record) {
                    const auto chunk = std::dynamic_pointer_cast<const AnalogData>(record);
                    const auto bits = std::dynamic_pointer_cast<const DigitalData>(record);
                    return (chunk && chunk->GetSampleCount() > 0) || (bits && bits->GetSampleCount() > 0);
                });
            if (mEnabled[ChannelFed(store.creator)] && !received && !store.feedAway &&
                !(store.analog && (mRefusing || mBypassed))) {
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
            mStopped = true;
            if (time + 1 == times && Pick(2) == 0) {
                mLog << "  while stopped: ";
                const int kind = Pick(7);
                if (kind == 6) {
                    MoveFeedIndex(Pick(3));
                } else if (kind < 2) {
                    Clear(Pick(3));
                } else if (kind < 4) {
                    Spill();
                } else if (kind < 5) {
                    const Role roles[] = {kCapture,         kSplit,           kFilter,
                                          kDigitalCreator0, kDigitalCreator1, kAnalogCreator};
                    const Role role = roles[Pick(6)];
                    if (role == kCapture) {
                        ReplaceCaptureNode();
                    } else if (!(role == kFilter && mBypassed)) {
                        Replace(role);
                    }
                } else {
                    ReplaceStore(Pick(3));
                }
            }
            mGraph.Dispatch(Actions::Start());
            mStopped = false;
            AwaitDevice();
        }
        for (auto& store : mSlots) {
            store.model.Start();
        }
        RestartTrigger();
    }

    // A discard at a random time around what the store holds, or a clear at its last sample.
    void Clear(int slot, bool last = false) {
        Slot& store = mSlots[slot];
        if (!store.model.configured || store.unsettled) {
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
        if (mSlots[slot].unsettled) {
            return;
        }
        const auto path = mDirectory / ("spill-" + std::to_string(mFiles.size()) + ".store");
        mLog << "spill store " << slot << " to file " << mFiles.size() << "\n";
        auto action = std::make_unique<NodeActions::StartSerialization>();
        action->mPath = path.string();
        action->mWriteMode = NodeActions::WriteMode::Overwrite;
        mGraph.Route(mSlots[slot].node, std::move(action));
        mFiles.emplace_back(path.string(), mSlots[slot].model.Spill());
    }

    // A file of the store's kind restored into a new store in its place (its pipes moved to it, the old node removed,
    // the graph started again), or into the store as it is. A store restored is on a time line of its own.
    void Restore() {
        const int slot = Pick(3);
        const std::optional<size_t> picked = PickFileOfKind(mFiles, mSlots[slot].analog, mRandom);
        if (!picked) {
            return;
        }
        const size_t file = *picked;
        const bool fresh = Pick(3) != 0;
        if (mSlots[slot].unsettled) {
            return;
        }
        mLog << "restore file " << file << " into " << (fresh ? "a new store " : "store ") << slot << "\n";
        Slot& store = mSlots[slot];
        const auto [old, oldSinkPipe] = std::pair{store.node, store.sinkPipe};
        if (fresh) {
            AddStore(slot);
        }
        const std::string expected = store.model.Restore(mFiles[file].second);
        auto action = std::make_unique<NodeActions::StartDeserialization>();
        action->mPath = mFiles[file].first;
        const std::string error = Refusal([&] { mGraph.Route(store.node, std::move(action)); });
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_EQ(error.empty(), expected.empty()) << error;
        if (expected.empty()) {
            store.line = ++mLinesMade;
        }
        if (!fresh) {
            return;
        }
        MoveToNewStore(slot, old, oldSinkPipe);
        StartAgain();
    }

    // The pipes of store node `old` moved to the slot's new node, and the old node removed.
    void MoveToNewStore(int slot, uint64_t old, uint64_t oldSinkPipe) {
        mGraph.RemovePipe(mSlots[slot].storePipe);
        for (int input = 0; input < 2; ++input) {
            if (mSources[input] == slot) {
                // The input loses the old store's time line with its pipe: the new store says its own.
                mGraph.RemovePipe(mTriggerPipes[input]);
                mModelTrigger.inputs[input] = ModelInput{};
            }
        }
        mGraph.RemovePipe(oldSinkPipe);
        mGraph.RemoveNode(old + kSinkIds);
        mGraph.RemoveNode(old);
        PipeStore(slot);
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

    // A restart of the trigger between captures: its results follow the model again, once the time line of each input
    // is known.
    void RestartTrigger() {
        mModelTrigger.Start();
        mTriggerExact = mUnsettledInputs.empty();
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

    // One or two edits while the capture runs. Those that lose nothing: a path pipe, a creator's pipe to a store's tap
    // or a store's pipe taken out and put back (what passed meanwhile is held for the pipe), a tap's pipe moved to
    // another output of its creator (what passed meanwhile is held for the tap there). Those that may lose
    // samples, each with a line, the capture then not stored whole: the capture interface node's pipe taken out and
    // put back (the capture ends, its end reaching the stores behind what it sent), a creator or the filter removed and
    // added again, the filter bypassed, a digital store's pipe moved to the other digital creator.
    void EditDuringCapture() {
        const int edits = 1 + Pick(2);
        for (int edit = 0; edit < edits && !mEndedByEdit && !mInputAway; ++edit) {
            const int kind = Pick(21);
            mLog << "  during the capture: ";
            if (const auto away = AwayFeed(); away && Pick(4) == 0) {
                FeedBack(*away);
                mLossy = true;
            } else if (kind < 5) {
                const size_t path = 1 + static_cast<size_t>(Pick(static_cast<int>(mPath.size()) - 1));
                if (mPath[path].id == 0) {
                    mLog << "nothing (the filter is bypassed)\n";
                    continue;
                }
                mLog << "pipe " << PathText(path) << " out and back\n";
                OutAndBack(path);
            } else if (kind < 7) {
                const int slot = Pick(3);
                if (mSlots[slot].feedAway) {
                    FeedBack(slot);
                    mLossy = true;
                    continue;
                }
                mLog << "the pipe feeding store " << slot << " out and back\n";
                mGraph.RemovePipe(mSlots[slot].feedPipe);
                std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
                Feed(slot);
            } else if (kind < 8) {
                const int slot = Pick(3);
                mLog << "the pipe of store " << slot << " out and back\n";
                mGraph.RemovePipe(mSlots[slot].storePipe);
                std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
                PipeStore(slot);
                mSlots[slot].model.SourceReplaced();
            } else if (kind < 9) {
                mLog << "the capture interface node's pipe out and back\n";
                OutAndBack(0);
                mEndedByEdit = true;
                mLossy = true;
            } else if (kind < 11) {
                const Role creators[] = {kDigitalCreator0, kDigitalCreator1, kAnalogCreator};
                Replace(creators[Pick(3)]);
                mLossy = true;
            } else if (kind < 12) {
                if (mBypassed) {
                    mLog << "nothing (the filter is bypassed)\n";
                    continue;
                }
                Replace(kFilter);
                mLossy = true;
            } else if (kind < 13) {
                if (mBypassed) {
                    mLog << "nothing (the filter is bypassed)\n";
                    continue;
                }
                Bypass();
                mLossy = true;
            } else if (kind < 14) {
                MoveDigitalStore(Pick(2));
                mLossy = true;
            } else if (kind < 15) {
                ReplaceStore(Pick(3));
                mLossy = true;
            } else if (kind < 16) {
                ReplaceCaptureNode();
            } else if (kind < 18) {
                MoveFeedIndex(Pick(3));
            } else if (kind < 20) {
                MoveOnSplit(SplitToMove());
            } else {
                InputAway();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
        }
    }

    // Between captures: a node of the capture's path removed and added again, the capture interface node's pipe taken
    // out and put back, the filter put back where it was bypassed, or a moved store's pipe moved back; the next capture
    // goes through whole.
    void ReplaceNode() {
        if ((SplitAway() && Pick(2) == 0) || Pick(5) == 0) {
            MoveOnSplit(SplitToMove());
            return;
        }
        if (Pick(5) == 0) {
            InputAway();
            if (mInputAway) {
                InputBack(1 + Pick(2));
            }
            return;
        }
        if (mBypassed && Pick(2) == 0) {
            PutFilterBack();
            return;
        }
        if (Pick(6) == 0) {
            MoveFeedIndex(Pick(3));
            return;
        }
        if (const auto away = AwayFeed()) {
            if (Pick(3) == 0) {
                FeedBack(*away);
                return;
            }
        } else if (Pick(4) == 0) {
            FeedAway(Pick(2));
            return;
        }
        for (int slot = 0; slot < 2; ++slot) {
            if (mSlots[slot].creator != (slot == 0 ? kDigitalCreator0 : kDigitalCreator1) && Pick(2) == 0) {
                MoveDigitalStore(slot);
                return;
            }
        }
        const Role roles[] = {kCapture, kSplit, kFilter, kDigitalCreator0, kDigitalCreator1, kAnalogCreator, kRoles};
        const Role role = roles[Pick(7)];
        if (role == kRoles) {
            ReplaceStore(Pick(3));
            return;
        }
        if (role == kCapture) {
            if (Pick(2) == 0) {
                ReplaceCaptureNode();
                return;
            }
            mLog << "the capture interface node's pipe out and back\n";
            OutAndBack(0);
            return;
        }
        if (role == kFilter && mBypassed) {
            return;
        }
        Replace(role);
    }

    // The capture interface node's pipe (path 0) goes as its only pipe: the tap's goes first, and comes back after it.
    void OutAndBack(size_t path) {
        if (path == 0) {
            mGraph.RemovePipe(mRawPipe);
        }
        mGraph.RemovePipe(mPath[path].id);
        std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
        mPath[path].id = Pipe(mPath[path].from, mPath[path].to);
        if (path == 0) {
            PipeRawTap();
        }
    }

    std::string PathText(size_t path) const {
        const auto& pipe = mPath[path];
        return std::to_string(pipe.from.node) + " " + pipe.from.port + " " + std::to_string(pipe.from.index) + " -> " +
               std::to_string(pipe.to.node);
    }

    // Node `role` removed, with its pipes, and added again under its id with the same pipes (a creator's pipes to the
    // taps too; the filter gets the calibration again).
    void Replace(Role role) {
        const uint64_t node = Id(role);
        if (KeptInPlace(role)) {
            mLog << "nothing (node " << node << " stays in place)\n";
            return;
        }
        mLog << "node " << node << " removed and added again\n";
        std::vector<size_t> pipes;
        for (size_t path = 0; path < mPath.size(); ++path) {
            if (mPath[path].id != 0 && (mPath[path].from.node == node || mPath[path].to.node == node)) {
                pipes.push_back(path);
                mGraph.RemovePipe(mPath[path].id);
            }
        }
        std::vector<int> fed;
        for (int slot = 0; slot < 3; ++slot) {
            if (mSlots[slot].creator == role && !mSlots[slot].feedAway) {
                fed.push_back(slot);
                mGraph.RemovePipe(mSlots[slot].feedPipe);
            }
            // What the creator held goes with it.
            mSlots[slot].heldBy.erase(role);
        }
        if (role == kSplit) {
            // What its outputs held for consumers that went from them goes with it.
            mSplitHeldBy.clear();
            // The new disaggregator has passed no capture's end on; stopped in a capture, it never gets that one's.
            mSplitEnded = 0;
            mSplitFreshIn = mCapturing && mStopped ? mCapture : 0;
        }
        std::optional<Role> spare;
        if (role == kDigitalCreator0 || role == kDigitalCreator1) {
            spare = role == kDigitalCreator0 ? kSpare0 : kSpare1;
            mGraph.RemovePipe(mSparePipes[*spare == kSpare0 ? 0 : 1]);
        }
        mGraph.RemoveNode(node);
        const char* kinds[kRoles] = {};
        kinds[kSplit] = "DisaggregatorNode";
        kinds[kFilter] = "AnalogCalibrationFilter";
        kinds[kDigitalCreator0] = kinds[kDigitalCreator1] = "DigitalCreatorNode";
        kinds[kAnalogCreator] = "AnalogCreatorNode";
        Add(role, kinds[role]);
        if (role == kFilter && !mCalibration.mCalibrationSets.empty()) {
            SetCalibration(mCalibration);
        }
        for (const size_t path : pipes) {
            mPath[path].id = Pipe(mPath[path].from, mPath[path].to);
        }
        for (const int slot : fed) {
            Feed(slot);
        }
        if (spare) {
            mSparePipes[*spare == kSpare0 ? 0 : 1] = Pipe({node, "out", 3}, {Id(*spare), "in"});
        }
        StartAdded({node});
    }

    // Nodes added to a running graph wait for a start: the graph's Start, which restarts every node, or a
    // StartExecution routed to each of them. In a stopped graph the graph's next Start starts them.
    void StartAdded(const std::vector<uint64_t>& nodes) {
        if (mStopped) {
            return;
        }
        if (Pick(2) == 0) {
            mLog << "  graph Start\n";
            if (mCapturing) {
                mGraph.Dispatch(Actions::Start());
                RestartedMidStream();
            } else {
                StartAgain();
            }
        } else {
            mLog << "  StartExecution of node";
            for (const uint64_t node : nodes) {
                mLog << " " << node;
                mGraph.Route(node, std::make_unique<NodeActions::StartExecution>());
            }
            mLog << "\n";
        }
        AwaitDevice();
    }

    // A capture interface node put back waits for the instrument once it started.
    void AwaitDevice() {
        if (mAwaitDevice && !mStopped) {
            mAwaitDevice = false;
            EXPECT_TRUE(mGraph.WaitForDevice(Id(kCapture), kVantix8, mWatchdog))
                << "the capture interface node put back never listed the instrument";
        }
    }

    // The capture interface node removed and added again under its id, with its pipe: a capture that runs ends as the
    // pipe goes (its end reaching the stores behind what it sent); the node put back numbers its captures on.
    void ReplaceCaptureNode() {
        mLog << "the capture interface node removed and added again\n";
        mGraph.RemovePipe(mRawPipe);
        mGraph.RemovePipe(mPath[0].id);
        if (mCapturing) {
            // What the capture sent may go with the node before the tap takes it.
            mRawIncomplete.insert(mCapture);
            // Stopped, the graph ended the capture already.
            mEndedByEdit = !mStopped;
            mLossy = mLossy || !mStopped;
            mCaptureNodeReplaced = true;
        }
        mGraph.RemoveNode(Id(kCapture));
        AddCaptureNode();
        mPath[0].id = Pipe(mPath[0].from, mPath[0].to);
        PipeRawTap();
        mAwaitDevice = true;
        StartAdded({Id(kCapture)});
    }

    // The slot's store removed with its tap (and the sink on its output), and added back as new nodes behind the
    // creator, whose output held the stream meanwhile: the new store takes it up where the output held it (a store
    // that never held a sample, at the capture's own times), or takes the next capture.
    void ReplaceStore(int slot) {
        Slot& store = mSlots[slot];
        if (store.unsettled || store.feedAway) {
            return;
        }
        mLog << "store " << slot << " (node " << store.node << ") removed with its tap and added again\n";
        mGraph.RemovePipe(store.feedPipe);
        for (int input = 0; input < 2; ++input) {
            if (mSources[input] == slot) {
                mGraph.RemovePipe(mTriggerPipes[input]);
                mModelTrigger.inputs[input] = ModelInput{};
            }
        }
        mGraph.RemovePipe(store.storePipe);
        RemoveStore(slot);
        mGraph.RemoveNode(Id(store.tap));
        std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
        auto tap = std::make_unique<RecordingSink>(
            store.analog ? AnalogCreatorNode::TypeId() : DigitalCreatorNode::TypeId(), kChunkTypes);
        store.log = tap->GetLog();
        store.taken = 0;
        store.sources.clear();
        // What the creator's output kept for the old tap (not yet handed over) reaches the new one.
        for (Slot::Held& held : store.held) {
            held.from = 0;
        }
        mGraph.AddNode(Id(store.tap), store.analog ? "AnalogCreatorNode" : "DigitalCreatorNode", std::move(tap));
        AddStore(slot);
        store.putBackIn = mCapturing ? mCapture : 0;
        store.unsettled = false;
        PipeStore(slot);
        Feed(slot);
        bool read = false;
        for (int input = 0; input < 2; ++input) {
            if (mSources[input] == slot) {
                mTriggerPipes[input] = TriggerPipe(input);
                read = true;
            }
        }
        if (read) {
            // The trigger restarts with the pipe added to it, and may keep the old store's time line on that input
            // until the new store says its own with a capture's record.
            for (int input = 0; input < 2; ++input) {
                if (mSources[input] == slot) {
                    mUnsettledInputs.insert(input);
                }
            }
            RestartTrigger();
        }
        StartAdded({Id(store.tap), store.node, store.sink});
    }

    // The filter removed and the disaggregator's analog output piped straight to the analog creator.
    void Bypass() {
        if (KeptInPlace(kFilter)) {
            mLog << "nothing (the filter stays in place)\n";
            return;
        }
        mLog << "the filter bypassed\n";
        mGraph.RemovePipe(mPath[mFilterIn].id);
        mGraph.RemovePipe(mPath[mFilterOut].id);
        mGraph.RemoveNode(Id(kFilter));
        mPath[mFilterOut].id = 0;
        mPath[mFilterIn].to = {Id(kAnalogCreator), "in"};
        mPath[mFilterIn].id = Pipe(mPath[mFilterIn].from, mPath[mFilterIn].to);
        mBypassed = true;
    }

    void PutFilterBack() {
        if (KeptInPlace(kAnalogCreator)) {
            return;
        }
        mLog << "the filter put back\n";
        mGraph.RemovePipe(mPath[mFilterIn].id);
        Add(kFilter, "AnalogCalibrationFilter");
        if (!mCalibration.mCalibrationSets.empty()) {
            SetCalibration(mCalibration);
        }
        mPath[mFilterIn].to = {Id(kFilter), "in"};
        mPath[mFilterIn].id = Pipe(mPath[mFilterIn].from, mPath[mFilterIn].to);
        mPath[mFilterOut].id = Pipe(mPath[mFilterOut].from, mPath[mFilterOut].to);
        mBypassed = false;
        StartAdded({Id(kFilter)});
    }

    // A digital store's tap fed by the other digital creator (an output of its own), or by its own again when it was
    // moved: from then on the store takes that creator's channel.
    void MoveDigitalStore(int slot) {
        Slot& store = mSlots[slot];
        if (store.unsettled || store.feedAway || SplitAway() || mInputAway) {
            return;
        }
        const Role original = slot == 0 ? kDigitalCreator0 : kDigitalCreator1;
        const Role other = slot == 0 ? kDigitalCreator1 : kDigitalCreator0;
        const Role to = store.creator == original ? other : original;
        mLog << "store " << slot << "'s pipe moved to the creator of channel " << HomeChannel(to) << "\n";
        mGraph.RemovePipe(store.feedPipe);
        store.heldBy[store.creator] = mCapturing ? mCapture : mCapture + 1;
        store.leftAt[store.creator] = store.feedIndex;
        store.creator = to;
        // Back at the output it left: a tap put in the place of the one that left takes what was held for that one.
        const auto left = store.leftAt.find(to);
        store.feedIndex = left != store.leftAt.end() ? left->second : to == original ? 0 : 2;
        Feed(slot);
        TakeHeld(slot);
    }

    // The output the tap was piped back to may have held a stream for it: the store gets that, and the ends of the
    // captures after it up to the one that runs.
    void TakeHeld(int slot) {
        Slot& store = mSlots[slot];
        const auto held = store.heldBy.find(store.creator);
        if (held == store.heldBy.end()) {
            return;
        }
        const uint64_t capture = held->second;
        store.heldBy.erase(held);
        store.held.push_back({store.sources.back().from, store.creator, capture, mCapturing ? mCapture : mCapture + 1,
                              ChannelFed(store.creator)});
        if (!mCapturing && capture <= mCapture) {
            // The output held that capture's stream, and the end of every capture after it: they reach the store now,
            // up to the end of the last capture. Taken into the model before anything else can change the store.
            WaitFor([&] { return TapHoldsEnd(store, mCapture); }, mWatchdog, std::chrono::seconds(20));
            const std::optional<uint64_t> ended = LastEndFrom(store, capture);
            EXPECT_TRUE(ended.has_value())
                << "store " << slot << " never got what the creator held of capture " << capture;
            if (ended) {
                TakeCapture(slot, *ended, true);
            }
        }
    }

    // A digital store's tap taken off its creator between captures (the creator goes on feeding the spare behind
    // it): the creator's output holds the next capture's stream for the pipe added back, and keeps the ends of the
    // captures after it.
    void FeedAway(int slot) {
        Slot& store = mSlots[slot];
        if (mCapturing || store.unsettled || store.feedAway || SplitAway() || mInputAway ||
            store.creator != (slot == 0 ? kDigitalCreator0 : kDigitalCreator1)) {
            return;
        }
        mLog << "the pipe feeding store " << slot << " out\n";
        mGraph.RemovePipe(store.feedPipe);
        store.feedAway = true;
        store.heldBy[store.creator] = mCapture + 1;
    }

    std::optional<int> AwayFeed() const {
        for (int slot = 0; slot < 2; ++slot) {
            if (mSlots[slot].feedAway) {
                return slot;
            }
        }
        return std::nullopt;
    }

    // The tap's pipe put back, during a later capture or between captures: the store gets what the output held, then
    // takes the capture that runs up where it stands.
    void FeedBack(int slot) {
        if (Pick(2) == 0) {
            mSlots[slot].feedIndex = OtherOutput(slot);
        }
        mLog << "the pipe feeding store " << slot << " back, from output " << mSlots[slot].feedIndex << "\n";
        Feed(slot);
        TakeHeld(slot);
    }

    // The other output of its creator a slot's tap may be fed from: 1 in place of 0 and 4 in place of 2 (the output
    // a digital store moved to the other creator takes), and back.
    uint64_t OtherOutput(int slot) const {
        switch (mSlots[slot].feedIndex) {
            case 0:
                return 1;
            case 1:
                return 0;
            case 2:
                return 4;
            default:
                return 2;
        }
    }

    // The consumer of the disaggregator's output of split path `split` (a digital creator, the filter) piped from the
    // other index of the same port, or back to its own, during a capture or between captures. It takes the channel of
    // that index: the stream of it where it stands, or only the ends of captures that do not enable it. The index it
    // left holds for it the stream that ran (or the next one), and keeps the ends of the captures after, marked where
    // their stream went out there; once it comes back to that index, the store behind it gets them. One consumer is
    // away at a time, while no tap's pipe is off its creator.
    void MoveOnSplit(int split) {
        const SplitPath& path = mSplitPaths[split];
        const bool home = mSplitAt[split] == path.home;
        if (mInputAway || Unsettled() || TapsHeld() || mStopped || (home && SplitAway()) ||
            (path.path == mFilterIn && mPath[mFilterIn].id == 0)) {
            return;
        }
        if (path.path == mFilterIn) {
            // The filter takes the stream of either index at the capture's rate.
            CalibrateForRate();
        }
        const int from = mSplitAt[split];
        const int to = home ? path.away : path.home;
        mLog << "the disaggregator's " << (kChannelIndexes[from].analog ? "analog" : "digital")
             << " consumer of channel " << from << " moved to the index of channel " << to << "\n";
        mSplitHeldBy[{split, from}] = mCapturing ? mCapture : mCapture + 1;
        mGraph.RemovePipe(mPath[path.path].id);
        std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
        std::optional<uint64_t> held;
        if (const auto found = mSplitHeldBy.find({split, to}); found != mSplitHeldBy.end()) {
            held = found->second;
            mSplitHeldBy.erase(found);
            if (mCapturing) {
                mSplitReturnedIn = mCapture;
            }
        }
        // Where the taps' logs stand as the pipe comes: each store's source from there on. (No capture's end is on its
        // way meanwhile: the last one reached the stores, and the one that runs has not ended.)
        std::vector<int> fed;
        for (int slot = 0; slot < 3; ++slot) {
            Slot& store = mSlots[slot];
            if (store.creator != path.creator) {
                continue;
            }
            const size_t at = store.log->Size();
            store.sources.push_back({at, store.creator, to});
            if (held) {
                store.held.push_back({at, store.creator, *held, mCapturing ? mCapture : mCapture + 1, to});
                fed.push_back(slot);
            }
        }
        mPath[path.path].from.index = kChannelIndexes[to].index;
        mPath[path.path].id = Pipe(mPath[path.path].from, mPath[path.path].to);
        mSplitAt[split] = to;
        ++mSplitMoves;
        // The store may lack the rest of the capture's stream, or take another stream of it.
        mLossy = mLossy || mCapturing;
        for (const int slot : fed) {
            Slot& store = mSlots[slot];
            if (!mCapturing && *held <= mCapture) {
                // What the index held reaches the store now, up to the end of the last capture: taken into the model
                // before anything else can change the store.
                const bool came =
                    WaitFor([&] { return TapHoldsEnd(store, mCapture); }, mWatchdog, std::chrono::seconds(40));
                const std::optional<uint64_t> ended = LastEndFrom(store, *held);
                EXPECT_TRUE(came && ended.has_value())
                    << "store " << slot << " never got what the disaggregator held from capture " << *held << " on";
                if (ended) {
                    TakeCapture(slot, *ended, true);
                }
            }
        }
    }

    // The split path to move: the one away, to bring it back, or any.
    int SplitToMove() {
        for (int split = 0; split < 3; ++split) {
            if (mSplitAt[split] != mSplitPaths[split].home) {
                return split;
            }
        }
        return Pick(3);
    }

    // The capture interface node's pipe to the disaggregator taken away, during a capture or between captures: "out"
    // holds for it the rest of the capture that runs (or the next capture whole), and keeps the end of every capture
    // after, none of which reaches the disaggregator. InputBack puts it back.
    void InputAway() {
        // After a capture, whose channels and rate the captures without the input take again.
        if (mInputAway || SplitAway() || TapsHeld() || Unsettled() || mStopped || mCapture == 0) {
            return;
        }
        mLog << "the disaggregator's input pipe out\n";
        mGraph.RemovePipe(mPath[0].id);
        mPath[0].id = 0;
        mInputAway = true;
        mInputHeld = mCapturing ? mCapture : mCapture + 1;
    }

    // Between captures, `more` whole captures of the channels as they are while the disaggregator's input pipe is away,
    // then the pipe back: the disaggregator gets what "out" held, and the end of each later capture, none of which
    // reached it: each output the capture enabled ends as a stream that went out without its consumer, as long as the
    // capture, and the stores of those channels lack all of it. The last capture's end is awaited.
    void InputBack(int more) {
        if (more > 0) {
            // A capture interface node put in the place of another has its own settings; a filter put back since, a
            // calibration without a set for the rate.
            SettingsAgain();
            CalibrateForRate();
        }
        for (int capture = 0; capture < more; ++capture) {
            StartAsItIs();
            mLog << "a capture without the disaggregator's input: capture " << mCapture << "\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + Pick(8)));
            mGraph.Route(Id(kCapture), std::make_unique<StopCapture>());
            EXPECT_TRUE(WaitFor([&] { return RawHoldsEnd(mCapture); }, mWatchdog, std::chrono::seconds(20)))
                << "the tap never took the end of capture " << mCapture;
            if (mCapture > mInputHeld) {
                mSplitMissed.insert(mCapture);
            }
        }
        mLog << "the disaggregator's input pipe back\n";
        mPath[0].id = Pipe(mPath[0].from, mPath[0].to);
        mInputAway = false;
        mLossy = mLossy || mSplitMissed.contains(mCapture);
        mAwaitedEnd = mCapture;
    }

    // The slot's tap piped from another output of its creator: what passed while the tap had no pipe is held for it,
    // and reaches it there; nothing reaches it twice, and the store loses nothing.
    void MoveFeedIndex(int slot) {
        Slot& store = mSlots[slot];
        if (store.unsettled || store.feedAway) {
            return;
        }
        store.feedIndex = OtherOutput(slot);
        ++mMoves;
        mLog << "store " << slot << "'s tap moved to output " << store.feedIndex << " of its creator\n";
        mGraph.RemovePipe(store.feedPipe);
        std::this_thread::sleep_for(std::chrono::milliseconds(Pick(3)));
        Feed(slot);
    }

    // Between captures, a simulation (a source of a stream of no capture) in place of the store's creator: a sampling
    // configuration that goes on at the store's next sample (at the epoch in a store that never had a time line), and a
    // chunk; the creator's pipe then comes back. The capture after it lies where the capture line puts it, leaving out
    // what would lie where the simulated samples do.
    void Simulate(int slot) {
        Slot& store = mSlots[slot];
        if (mCapturing || store.unsettled || store.feedAway || Unsettled()) {
            return;
        }
        const double rate = store.model.configured ? store.model.line.rate
                                                   : (store.analog ? mRate.analog : mRate.digital).value_or(0.0);
        if (!(rate > 0.0)) {
            return;
        }
        const Ps zero = store.model.configured ? store.model.Next() : 0;
        const int64_t samples = 8 * (1 + Pick(2000));
        mLog << "a simulation of " << samples << " samples into store " << slot << "\n";
        const size_t before = store.log->Size();
        mGraph.RemovePipe(store.feedPipe);
        const uint64_t pipe = Pipe({0, "simulation", 0}, {Id(store.tap), "in"});
        mSimulation.Push(
            std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{rate, TimeOf(zero)}, 0.0));
        if (store.analog) {
            auto values = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(samples));
            for (auto& value : *values) {
                value = static_cast<int16_t>(Pick(256));
            }
            mSimulation.Push(std::make_shared<AnalogData>(std::move(values)));
        } else {
            std::vector<uint8_t> bytes(static_cast<size_t>(samples / 8));
            for (auto& byte : bytes) {
                byte = static_cast<uint8_t>(Pick(256));
            }
            mSimulation.Push(
                std::make_shared<DigitalData>(bytes.data(), bytes.data() + bytes.size(), std::llround(rate), 1));
        }
        WaitFor([&] { return store.log->Size() >= before + 2; }, mWatchdog);
        mGraph.RemovePipe(pipe);
        Feed(slot);
        const bool fresh = !store.model.configured;
        TakeCapture(slot, 0);
        if (fresh && store.model.configured) {
            // Its time line begins with the simulation: one of its own.
            store.line = ++mLinesMade;
        }
        store.simulated = true;
    }

    // Between captures, a digital store's input piped from a plug-in's simulation in place of its tap, a chunk sent,
    // and the tap piped back: the store appends the chunk after what it holds. A store that comes to the simulation
    // lacking what was made before (a new store, or one that others took the simulation from meanwhile) is said in one
    // line, with their count.
    void PlugInSimulate(int slot) {
        Slot& store = mSlots[slot];
        if (mCapturing || store.unsettled || store.feedAway || Unsettled()) {
            return;
        }
        // One with a time line, which the simulation goes on along.
        const double rate = store.model.configured ? store.model.line.rate : 0.0;
        if (!(rate > 0.0)) {
            return;
        }
        const int64_t samples = 8 * (1 + Pick(500));
        mLog << "a plug-in's simulation of " << samples << " samples into store " << slot << "\n";
        mGraph.RemovePipe(store.storePipe);
        const uint64_t pipe = Pipe({Id(kPlugIn), "simulation", 0}, {store.node, "in"});
        store.model.SourceReplaced();
        if (const int64_t lacking = mPlugInMade - mPlugInTaken[store.node]; lacking > 0) {
            mPlugInLines.push_back(lacking);
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(samples / 8));
        for (auto& byte : bytes) {
            byte = static_cast<uint8_t>(Pick(256));
        }
        const auto chunk =
            std::make_shared<DigitalData>(bytes.data(), bytes.data() + bytes.size(), std::llround(rate), 1);
        const size_t sent = store.sent->Size();
        mPlugInSteps.Push(chunk);
        WaitFor([&] { return store.sent->Size() > sent; }, mWatchdog);
        const auto level = [&](uint64_t at) {
            return chunk->GetBitState(at) == Tervan::Digital::BitState_impl::High ? 1 : 0;
        };
        Pass(slot,
             store.model.Chunk(samples, Levels(slot, *chunk), level(0), level(static_cast<uint64_t>(samples) - 1)));
        mPlugInMade += samples;
        mPlugInTaken[store.node] = mPlugInMade;
        mGraph.RemovePipe(pipe);
        PipeStore(slot);
        store.model.SourceReplaced();
        store.simulated = true;
        ++mPlugInSimulations;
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
            // A node removed with the capture's end queued, as its line says, keeps the end from the stores behind
            // it: they learn where the capture ended from the next capture's record.
            const bool stored = WaitFor(
                [&] {
                    const auto lost = EndLostBy(capture);
                    for (int slot = 0; slot < 3; ++slot) {
                        const Slot& store = mSlots[slot];
                        const auto state = mGraph.NodeState<StoreState>(store.node);
                        const bool shown =
                            state != nullptr && state->mStoredCaptureNumber == capture && TapHoldsEnd(store, capture);
                        // A store put back during the capture may get none of it: what reached the one removed,
                        // end and all, went with it.
                        // A store whose tap is off its creator gets nothing meanwhile.
                        if (!shown && !(Feeds(lost, slot) && !TapHoldsEnd(store, capture)) &&
                            !(store.putBackIn == capture && !TapHoldsEnd(store, capture)) && !store.feedAway) {
                            return false;
                        }
                    }
                    // The tap of what the capture interface node sent has the capture's end, unless the node went with
                    // it.
                    return RawHoldsEnd(capture) || mRawIncomplete.contains(capture);
                },
                mWatchdog, std::chrono::seconds(20));
            EXPECT_TRUE(stored) << "the stores never showed capture " << capture;
            if (!stored) {
                for (int slot = 0; slot < 3; ++slot) {
                    const auto state = mGraph.NodeState<StoreState>(mSlots[slot].node);
                    mLog << "  store " << slot << " shows capture "
                         << (state && state->mStoredCaptureNumber ? std::to_string(*state->mStoredCaptureNumber)
                                                                  : "none")
                         << (TapHoldsEnd(mSlots[slot], capture) ? ", its tap took the end" : ", its tap took no end")
                         << "\n";
                }
                return false;
            }
            const auto lost = EndLostBy(capture);
            if (std::find(lost.begin(), lost.end(), Id(kSplit)) == lost.end() &&
                std::find(lost.begin(), lost.end(), Id(kCapture)) == lost.end() && mSplitFreshIn != capture) {
                mSplitEnded = capture;
            }
            bool endLost = false;
            for (int slot = 0; slot < 3; ++slot) {
                if (mSlots[slot].feedAway) {
                    continue;
                }
                if (TapHoldsEnd(mSlots[slot], capture)) {
                    TakeCapture(slot, capture);
                } else if (mSlots[slot].putBackIn == capture) {
                    // What comes of the capture is taken with the next one; until then the store is not compared.
                    mLog << "  store " << slot << " has none of capture " << capture << " yet\n";
                    mSlots[slot].unsettled = true;
                } else if (Feeds(lost, slot)) {
                    // It takes the rest of the capture, and learns where the capture ended, with the next capture.
                    mLog << "  store " << slot << " lost the end of capture " << capture << "\n";
                    endLost = true;
                }
            }
            mAwaitedEnd.reset();
            if (!EndedTruthfully(capture)) {
                return false;
            }
            if (mRefusing && !mBypassed) {
                // The calibration with the capture's set again, for the next capture (a filter put back gets it).
                SetCalibration(mCalibration);
            }
            mRefusing = false;
            if (endLost) {
                // A store waits for the next capture's record to learn where this one ended: it comes now, before
                // anything else changes the store.
                FollowUp();
                return Settle();
            }
        }
        mModelTrigger.Run();
        WaitFor([&] { return Matches(); }, mWatchdog, kSettle);
        return Check() && CheckCaptureTogether();
    }

    // The channels of the capture just taken, related to each other as the stores show them, whatever each missed.
    bool CheckCaptureTogether() {
        std::vector<CapturePart> parts;
        for (Slot& store : mSlots) {
            if (!store.part) {
                continue;
            }
            store.part->end = mGraph.NodeState<StoreState>(store.node)->mDataInterval.mEnd;
            parts.push_back(*store.part);
            store.part.reset();
        }
        for (const std::string& fault : CaptureTogetherFaults(parts)) {
            ADD_FAILURE() << fault;
        }
        for (const CapturePart& analog : parts) {
            if (analog.analog && std::any_of(parts.begin(), parts.end(), [&](const CapturePart& part) {
                    return !part.analog && part.line == analog.line;
                })) {
                ++mRelated;
            }
        }
        return FailedParts() == mFailedBefore;
    }

    // The capture interface node shows the capture's number, and OtherError exactly when the capture was not stored
    // whole, which a line then says: the edit that ended it, what a removed node held, what a node dropped or refused,
    // what a store lacked. A capture that no edit could cut is stored whole.
    bool EndedTruthfully(uint64_t capture) {
        bool cut = false;
        bool error = false;
        const bool consistent = WaitFor(
            [&] {
                std::istringstream lines(mLines.Text().substr(mCaptureLines));
                const auto device = Device();
                cut = false;
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("Capture " + std::to_string(capture) + " of device 1000003 ended: ", 0) == 0) {
                        cut = true;
                    }
                    for (const char* loss : kLossLines) {
                        cut = cut || (line.find(loss) != std::string::npos && Concerns(line, capture));
                    }
                }
                error = device->error == TervanDeviceState::CaptureError::OtherError;
                if (mCaptureNodeReplaced) {
                    // The node that would show how the capture ended is gone.
                    return mLossy || !cut;
                }
                if (device->captureNumber != capture) {
                    return false;
                }
                return error == cut && (mLossy || !cut);
            },
            mWatchdog, kSettle);
        EXPECT_TRUE(consistent) << "capture " << capture << ": a line about a loss " << cut << ", OtherError " << error
                                << (mLossy ? ", after an edit that may lose samples" : ", after no such edit") << "\n"
                                << mLines.Text().substr(mCaptureLines);
        mLossyCaptures += cut ? 1 : 0;
        mMayLoseCaptures += mLossy ? 1 : 0;
        return consistent;
    }

    // The number of the last end in the store's tap, past what the model took, of a capture numbered `capture` or
    // later.
    std::optional<uint64_t> LastEndFrom(const Slot& store, uint64_t capture) const {
        const auto records = store.log->Copy();
        std::optional<uint64_t> last;
        for (size_t i = store.taken; i < records.size(); ++i) {
            if (const auto end = std::dynamic_pointer_cast<const CaptureEndData>(records[i])) {
                if (end->mCaptureNumber >= capture) {
                    last = end->mCaptureNumber;
                }
            }
        }
        return last;
    }

    bool TapHoldsEnd(const Slot& store, uint64_t capture) const {
        const auto records = store.log->Copy();
        for (size_t i = store.taken; i < records.size(); ++i) {
            if (const auto end = std::dynamic_pointer_cast<const CaptureEndData>(records[i])) {
                if (end->mCaptureNumber == capture) {
                    return true;
                }
            }
        }
        return false;
    }

    // What the store received of the capture, up to its end, each record taken by the model as the store takes it and
    // passed on to the trigger's inputs; then the store's part in the capture, to relate it to the others. `late`: the
    // rest of a capture that ended before, which an output held for a pipe added back after it. Capture 0: whatever
    // the store received, up to now (a simulation's records).
    void TakeCapture(int slot, uint64_t capture, bool late = false) {
        const bool whole = !mLossy && !late && capture != 0;
        Slot& store = mSlots[slot];
        store.unsettled = false;
        const auto records = store.log->Copy();
        bool took = false;
        int64_t samples = 0;
        std::optional<Extent> extent;
        Ending captureEnding;
        bool ended = false;
        for (; store.taken < records.size(); ++store.taken) {
            const auto& record = records[store.taken];
            std::vector<Sent> sent;
            if (const auto configuration = std::dynamic_pointer_cast<const SamplingConfigurationData>(record)) {
                const double rate = configuration->mSamplingConfiguration.mSampleRate;
                const int64_t lead = configuration->mResumeSample + configuration->mDelaySamples;
                const uint64_t of = configuration->mCaptureNumber;
                const Ps zero = of != 0 ? lead * PeriodOf(rate) : 0;
                if (of != 0) {
                    EXPECT_LT(Off(configuration->mSamplingConfiguration.mSampleZeroTime, zero), kTolerance)
                        << "store " << slot << "'s capture zero";
                }
                if (whole && of == capture) {
                    EXPECT_EQ(rate, (store.analog ? mRate.analog : mRate.digital).value_or(0.0)) << "store " << slot;
                    int64_t delay = 0;
                    if (store.analog && !mBypassed) {
                        const CalibrationSet& set = mCalibration.mCalibrationSets.at(rate).front();
                        delay = set.mImpulseLength - set.mGroupDelay;
                    }
                    EXPECT_EQ(configuration->mDelaySamples, delay) << "store " << slot << "'s stream delay";
                }
                // A record of an earlier capture is the rest of it that an output held for a pipe added back.
                EXPECT_LE(of, capture == 0 ? of : capture) << "store " << slot << " got a record of capture " << of;
                Ps start = 0;
                if (of != 0) {
                    start = LineStart(of, configuration->mCaptureStart);
                    EXPECT_LT(Off(configuration->mCaptureStart, start), kTolerance)
                        << "where capture " << of << " starts on the capture line, in store " << slot << "'s record";
                }
                const bool fresh = !store.model.configured && !store.model.lastPart;
                sent = store.model.Record(rate,
                                          of != 0 ? zero : PsOf(configuration->mSamplingConfiguration.mSampleZeroTime),
                                          configuration->mDelaySamples, configuration->mResumeSample, of, start,
                                          of != 0 ? PreviousOf(of) : 0);
                if (fresh && of != 0 && store.model.lastPart) {
                    // A store that took part in no capture places this one at its own sample zero: its time line
                    // begins with those of the other stores that do the same with it.
                    store.line = FreshLine(of);
                }
                took = of == capture && (took || (store.model.span && store.model.span->taken));
            } else if (const auto chunk = std::dynamic_pointer_cast<const DigitalData>(record)) {
                const auto count = static_cast<int64_t>(chunk->GetSampleCount());
                samples += count;
                const auto level = [&](uint64_t at) {
                    return chunk->GetBitState(at) == Tervan::Digital::BitState_impl::High ? 1 : 0;
                };
                sent = count > 0 ? store.model.Chunk(count, Levels(slot, *chunk), level(0),
                                                     level(static_cast<uint64_t>(count) - 1))
                                 : store.model.Chunk(0, nullptr);
            } else if (const auto analog = std::dynamic_pointer_cast<const AnalogData>(record)) {
                const auto count = static_cast<int64_t>(analog->GetSampleCount());
                samples += count;
                sent = count > 0 ? store.model.Chunk(count, nullptr, analog->GetSample(0),
                                                     analog->GetSample(static_cast<uint64_t>(count) - 1))
                                 : store.model.Chunk(0, nullptr);
            } else if (const auto end = std::dynamic_pointer_cast<const CaptureEndData>(record)) {
                const uint64_t of = end->mCaptureNumber;
                EXPECT_TRUE(capture == 0 || of <= capture) << "store " << slot << " got the end of capture " << of;
                const Ps start = LineStart(of, end->mCaptureStart);
                EXPECT_LT(Off(end->mCaptureStart, start), kTolerance)
                    << "where capture " << of << " starts on the capture line, in store " << slot << "'s end";
                const Slot::Source from = SourceAt(store, store.taken);
                const std::optional<Extent> ran = ExtentOn(of, from.channel, *end);
                const bool fresh = !store.model.configured && !store.model.lastPart;
                const bool tookStream = took && store.model.span && store.model.span->capture == capture;
                Ending ending;
                sent = store.model.End(of, ran, LengthOf(of), start, ending, Missed(store, of, from));
                if (fresh && store.model.lastPart) {
                    store.line = FreshLine(of);
                }
                if (of != capture) {
                    // The end of the rest of an earlier capture, which came late (dropped by a store that ended that
                    // capture already, else taken as any end), or one an output kept for a pipe added back.
                    Pass(slot, sent);
                    continue;
                }
                extent = ran;
                captureEnding = ending;
                ended = true;
                took = tookStream;
                if (whole) {
                    EXPECT_TRUE(ending.Whole()) << "store " << slot << " lacks " << ending.lacking << ", left out "
                                                << ending.leftOut << ", holds " << ending.excess << " more";
                }
                ++store.taken;
                Pass(slot, sent);
                break;
            } else {
                ADD_FAILURE() << "an unknown record on store " << slot;
            }
            Pass(slot, sent);
        }
        if (capture == 0) {
            return;
        }
        EXPECT_TRUE(ended) << "store " << slot << " took no end of capture " << capture;
        if (took && !late) {
            // The store said its time line with the capture's record: the trigger follows it from there.
            for (int input = 0; input < 2; ++input) {
                if (mSources[input] == slot && store.putBackIn != capture) {
                    mUnsettledInputs.erase(input);
                }
            }
        }
        mLog << "  store " << slot << " took " << samples << " samples\n";
        if (samples > 0 && !late) {
            store.simulated = false;
        }

        // A store that holds samples past the capture's end (a simulation's, stored before it) ends elsewhere.
        if (took && extent && store.model.configured && !late && captureEnding.excess == 0) {
            store.part = CapturePart{"store " + std::to_string(slot), store.analog, store.line,
                                     store.model.line.rate,           *extent,      {}};
        }
    }

    // A graph time as a model time.
    static Ps PsOf(const Tervan::GraphTime& time) {
        const auto [milliseconds, fraction] = time.ToParts();
        return milliseconds * kPsPerMillisecond + std::llround(fraction * 1e9);
    }

    // --- The capture line, from what the capture interface node sent

    // Takes the tap's records of what the capture interface node sent: the settings apply to the capture of the
    // transfers (or end) after them.
    void ReadRaw() {
        for (const auto& record : mRawLog->Take()) {
            if (const auto settings = std::dynamic_pointer_cast<const DisaggregatorSettingsData>(record)) {
                mRawSettings = settings;
                continue;
            }
            uint64_t capture = 0;
            const auto transfer = std::dynamic_pointer_cast<const CaptureTransferData>(record);
            const auto end = std::dynamic_pointer_cast<const CaptureEndData>(record);
            if (transfer && transfer->Cutoff()) {
                capture = transfer->Cutoff()->Number();
            } else if (end) {
                capture = end->mCaptureNumber;
            } else {
                ADD_FAILURE() << "an unknown record from the capture interface node";
                continue;
            }
            RawCapture& raw = mRaw[capture];
            if (mRawSettings) {
                if (raw.settings == nullptr) {
                    raw.settings = mRawSettings;
                }
                mRawSettings.reset();
            }
            if (transfer && raw.transfers.insert(transfer->Sequence()).second) {
                raw.bytes += transfer->mData ? transfer->mData->size() : 0;
            }
            raw.ended = raw.ended || end != nullptr;
        }
    }

    // Whether a capture interface node removed took some of what capture `capture` sent along before the tap had it.
    bool RawIncomplete(uint64_t capture) { return mRawIncomplete.contains(capture) && !RawHoldsEnd(capture); }

    bool RawHoldsEnd(uint64_t capture) {
        ReadRaw();
        const auto found = mRaw.find(capture);
        return found != mRaw.end() && found->second.ended;
    }

    // Where capture `capture` starts on the capture line: capture 1 at the epoch, each later one where the one before
    // ended, by the length of its longest stream in the whole units of the bytes it sent. Where a capture interface
    // node removed during a capture took some of what it sent along, the next capture starts where its records say
    // (`said`), which must not lie before what the tap saw.
    Ps LineStart(uint64_t capture, const Tervan::GraphTime& said) {
        if (capture <= 1) {
            return 0;
        }
        if (const auto known = mLineStarts.find(capture); known != mLineStarts.end()) {
            return known->second;
        }
        ReadRaw();
        const uint64_t before = capture - 1;
        const Ps previous = LineStart(before, said);
        const RawCapture& raw = mRaw[before];
        const std::optional<Extent> length = raw.Length();
        const Ps seen = previous + (length ? length->samples * PeriodOf(length->rate) : 0);
        Ps start = seen;
        if (RawIncomplete(before)) {
            start = PsOf(said);
            EXPECT_GT(static_cast<double>(start - seen) * 1e-12, -kTolerance)
                << "capture " << capture << " starts before capture " << before << "'s bytes the tap saw end";
        } else {
            EXPECT_TRUE(raw.ended) << "the tap never took the end of capture " << before;
        }
        mLineStarts[capture] = start;
        return start;
    }

    // How far the stream of capture `capture` ran on the disaggregator's output of `channel`: the whole units sent at
    // the rate and share of the channel; none where the capture did not enable it. Of a capture some of whose
    // transfers went with a capture interface node removed before the tap had them, the disaggregator ends the capture
    // itself, where it stands: every output after the same whole units, which the first such end (`end`) says.
    std::optional<Extent> ExtentOn(uint64_t capture, int channel, const CaptureEndData& end) {
        const RawCapture& raw = mRaw[capture];
        const ChannelIndex& index = kChannelIndexes[channel];
        const auto extent = [&](std::optional<int64_t> units = std::nullopt) {
            return raw.OutputExtent(index.analog, static_cast<size_t>(index.index), units);
        };
        if (!RawIncomplete(capture)) {
            return extent();
        }
        if (!mUnitsReached.contains(capture) && end.mExtent) {
            const auto unit = extent(1);
            if (unit && unit->samples > 0 && end.mExtent->mSamples % unit->samples == 0) {
                mUnitsReached.emplace(capture, end.mExtent->mSamples / unit->samples);
            } else {
                ADD_FAILURE() << "the end of capture " << capture << " says its stream ran " << end.mExtent->mSamples
                              << " samples, not whole units";
            }
        }
        const auto units = mUnitsReached.find(capture);
        const std::optional<Extent> ran = units != mUnitsReached.end() ? extent(units->second) : std::nullopt;
        EXPECT_EQ(ran.has_value(), end.mExtent.has_value()) << "the end of capture " << capture << "'s extent";
        if (ran && end.mExtent) {
            EXPECT_EQ(ran->samples, end.mExtent->mSamples)
                << "the end of capture " << capture << " on another output than the first, in whole units";
        }
        return ran;
    }

    std::optional<Extent> LengthOf(uint64_t capture) {
        if (RawIncomplete(capture)) {
            return std::nullopt;
        }
        return mRaw[capture].Length();
    }

    // The capture whose end the disaggregator passed on last before it sent the stream of `capture`.
    uint64_t PreviousOf(uint64_t capture) const {
        const auto found = mPreviousOf.find(capture);
        return found != mPreviousOf.end() ? found->second : 0;
    }

    // The creator that fed the slot's tap when it logged record `index`, and the channel it was fed.
    Slot::Source SourceAt(const Slot& store, size_t index) const {
        Slot::Source at{0, store.creator, ChannelFed(store.creator)};
        for (const Slot::Source& source : store.sources) {
            if (source.from <= index) {
                at = source;
            }
        }
        return at;
    }

    // Whether the end of `capture` from `source` is one an output kept for the pipe added back after the stream it held
    // (the creator's for the tap, or the disaggregator's for the creator), while the capture's stream went out on that
    // output without it; or one the disaggregator made for a capture none of which reached it, on the output of a
    // channel the capture enabled.
    bool Missed(const Slot& store, uint64_t capture, const Slot::Source& source) const {
        if (mSplitMissed.contains(capture)) {
            return Enables(capture, source.channel);
        }
        for (const Slot::Held& held : store.held) {
            if (held.creator == source.creator && held.channel == source.channel && store.taken >= held.from &&
                held.capture < capture && capture < held.back) {
                return Enables(capture, held.channel);
            }
        }
        return false;
    }

    // The nodes of the capture's path that were removed with the end of `capture` queued or held, as their lines say.
    std::vector<uint64_t> EndLostBy(uint64_t capture) const {
        std::vector<uint64_t> nodes;
        std::istringstream lines(mLines.Text().substr(mCaptureLines));
        const std::string end = "the end of capture " + std::to_string(capture);
        for (std::string line; std::getline(lines, line);) {
            const size_t node = line.find(" node ");
            const size_t named = line.find(end);
            const bool endNamed = named != std::string::npos &&
                                  (named + end.size() == line.size() || !std::isdigit(line[named + end.size()]));
            const bool removal = line.find(" was removed with ") != std::string::npos ||
                                 line.find(" was removed holding ") != std::string::npos;
            if (!removal || !endNamed || node == std::string::npos) {
                continue;
            }
            nodes.push_back(std::stoull(line.substr(node + 6)));
        }
        return nodes;
    }

    // Whether one of `nodes` lies on the path that feeds the slot's store.
    bool Feeds(const std::vector<uint64_t>& nodes, int slot) const {
        const Slot& store = mSlots[slot];
        std::vector<Role> path{kCapture, kSplit, store.creator};
        if (store.analog && !mBypassed) {
            path.push_back(kFilter);
        }
        return std::any_of(path.begin(), path.end(),
                           [&](Role role) { return std::find(nodes.begin(), nodes.end(), Id(role)) != nodes.end(); });
    }

    // The time line of the stores that begin theirs with a record of `capture`.
    int FreshLine(uint64_t capture) {
        const auto [line, made] = mFreshLines.emplace(capture, mLinesMade + 1);
        mLinesMade += made ? 1 : 0;
        return line->second;
    }

    // What the store sends on reaches the trigger inputs that read it.
    void Pass(int slot, const std::vector<Sent>& sent) {
        for (const Sent& item : sent) {
            if (!item.line && item.samples > 0) {
                mSlots[slot].expected.push_back(item);
            }
        }
        for (int input = 0; input < 2; ++input) {
            if (mSources[input] == slot) {
                auto& queue = mModelTrigger.inputs[input].queue;
                queue.insert(queue.end(), sent.begin(), sent.end());
            }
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
            if (store.unsettled) {
                continue;
            }
            const auto state = mGraph.NodeState<StoreState>(store.node);
            const auto [begin, end] = store.model.Interval();
            if (state == nullptr || Off(state->mDataInterval.mBegin, begin) >= kTolerance ||
                Off(state->mDataInterval.mEnd, end) >= kTolerance ||
                state->mStoredCaptureNumber != store.model.stored || !SinkCaughtUp(store)) {
                return false;
            }
        }
        const auto trigger = mGraph.NodeState<DigitalTriggerState>(Id(kTrigger));
        if (trigger == nullptr) {
            return false;
        }
        const auto progress = Progress(*trigger);
        const auto reported = Reported();
        if (progress.size() != reported.size()) {
            return false;
        }
        for (const auto& [input, time] : reported) {
            const auto shown = progress.find(Port{"in", static_cast<size_t>(input)});
            if (shown == progress.end() || Off(shown->second, time) >= kTolerance) {
                return false;
            }
        }
        return !mTriggerExact || mTriggerTimes.size() >= mModelTrigger.results.size() + mResultsBefore;
    }

    // The trigger's progress as it shows it, and as the model has it, but for the inputs whose store was put back
    // during a capture, until that store takes a capture's record: a restart of the trigger in the middle of a stream
    // may keep the old store's time line, and the passes that show the progress of the other input come when they
    // come, so an input without a time line in the model is not compared meanwhile either.
    std::set<int> Uncompared() const {
        std::set<int> inputs = mUnsettledInputs;
        for (int input = 0; input < 2 && !mUnsettledInputs.empty(); ++input) {
            if (!mModelTrigger.inputs[input].hasLine) {
                inputs.insert(input);
            }
        }
        return inputs;
    }
    std::map<Port, Tervan::GraphTime> Progress(const DigitalTriggerState& trigger) const {
        auto progress = trigger.mLatestTimesProcessed;
        for (const int input : Uncompared()) {
            progress.erase(Port{"in", static_cast<size_t>(input)});
        }
        return progress;
    }
    std::map<int, Ps> Reported() const {
        auto reported = mModelTrigger.reported;
        for (const int input : Uncompared()) {
            reported.erase(input);
        }
        return reported;
    }

    static bool SinkCaughtUp(const Slot& store) { return SentChunks(store).size() >= store.expected.size(); }

    // The chunks with samples that reached the sink on the store's output since the last comparison, each with the
    // index of the record after it. Its time lines are not compared: a restart in the middle of a stream sends one
    // ahead of whichever chunk comes next.
    static std::vector<std::pair<std::shared_ptr<const Data>, size_t>> SentChunks(const Slot& store) {
        const auto records = store.sent->Copy();
        std::vector<std::pair<std::shared_ptr<const Data>, size_t>> chunks;
        for (size_t at = store.compared; at < records.size(); ++at) {
            const auto analog = std::dynamic_pointer_cast<const AnalogData>(records[at]);
            const auto digital = std::dynamic_pointer_cast<const DigitalData>(records[at]);
            if ((analog && analog->GetSampleCount() > 0) || (digital && digital->GetSampleCount() > 0)) {
                chunks.emplace_back(records[at], at + 1);
            }
        }
        return chunks;
    }

    // The chunks the store sent on its output since the last comparison, as the model says it sent them: those it
    // passed on (their samples) and those it made itself (their samples and value: an analog store's the value of the
    // sample after the gap, or of the last one at a capture's end; a digital store's the level of the sample before).
    void CheckSent(int slot) {
        Slot& store = mSlots[slot];
        for (const auto& [chunk, after] : SentChunks(store)) {
            if (store.expected.empty()) {
                // What the sink took past the model's is compared next time.
                break;
            }
            store.compared = after;
            const Sent item = store.expected.front();
            store.expected.pop_front();
            const auto analog = std::dynamic_pointer_cast<const AnalogData>(chunk);
            const auto digital = std::dynamic_pointer_cast<const DigitalData>(chunk);
            const auto samples = static_cast<int64_t>(analog ? analog->GetSampleCount() : digital->GetSampleCount());
            const std::string what = "store " + std::to_string(slot) + "'s output chunk " +
                                     std::to_string(store.chunksCompared++) + (item.fill ? " (a fill)" : "") + ": ";
            EXPECT_EQ(samples, item.samples) << what << "samples";
            if (!item.fill) {
                continue;
            }
            const auto valueAt = [&](int64_t at) {
                if (analog) {
                    return static_cast<int>(analog->GetSample(static_cast<uint64_t>(at)));
                }
                return digital->GetBitState(static_cast<uint64_t>(at)) == Tervan::Digital::BitState_impl::High ? 1 : 0;
            };
            EXPECT_EQ(valueAt(0), item.value) << what << "the value of its first sample";
            EXPECT_EQ(valueAt(samples - 1), item.value) << what << "the value of its last sample";
        }
    }

    // Reads the lines the graph wrote since the last read: those of the stores, by node, and those of removed nodes,
    // each checked once.
    void ReadLines() {
        const std::string text = mLines.Text();
        const size_t end = text.rfind('\n');
        if (end == std::string::npos || end + 1 <= mLinesRead) {
            return;
        }
        std::istringstream lines(text.substr(mLinesRead, end + 1 - mLinesRead));
        mLinesRead = end + 1;
        for (std::string line; std::getline(lines, line);) {
            for (const char* kind : {"Analog store node ", "Digital store node "}) {
                if (line.rfind(kind, 0) == 0) {
                    const size_t at = std::string(kind).size();
                    const size_t after = line.find(' ', at);
                    if (after != std::string::npos) {
                        ReadStoreLine(mStoreLines[std::stoull(line.substr(at, after - at))], line,
                                      line.substr(after + 1));
                    }
                }
            }
            if (line.find(" was removed ") != std::string::npos) {
                CheckRemovalLine(line);
            }
            static const std::string kLacks = std::string("Simulation") + SimulationSource::kPlace +
                                              ": the consumer piped to \"simulation\" 0 lacks the ";
            if (line.rfind(kLacks, 0) == 0) {
                mPlugInSaid.push_back(std::stoll(line.substr(kLacks.size())));
            }
        }
    }

    // The store's lines name every capture it did not store whole with what it lacked, left out and held past the
    // capture's end, as the model counts them, and the captures whose samples it dropped.
    void CheckLines(int slot) {
        const Slot& store = mSlots[slot];
        StoreLines said;
        const auto agree = [&] {
            ReadLines();
            said = mStoreLines[store.node];
            return said.endings == store.model.endings && said.outside == store.model.outsideDrops &&
                   said.late == store.model.lateDrops;
        };
        // A line comes before the state that shows what its pass did; a dropped stream may show nowhere else.
        if (WaitFor(agree, mWatchdog, kSettle) && said.faults.empty()) {
            return;
        }
        for (const std::string& fault : said.faults) {
            ADD_FAILURE() << "store " << slot << ": " << fault;
        }
        EXPECT_EQ(EndingsText(said.endings), EndingsText(store.model.endings))
            << "store " << slot << "'s lines about captures not stored whole, and the model's";
        EXPECT_EQ(DropsText(said.outside), DropsText(store.model.outsideDrops))
            << "store " << slot << "'s samples dropped outside any stream, and the captures they are charged to";
        EXPECT_EQ(LateText(said.late), LateText(store.model.lateDrops))
            << "store " << slot << "'s captures whose rest came after their end";
    }

    // A line about what a removed node took along names the capture of every end it took.
    static void CheckRemovalLine(const std::string& line) {
        static const std::regex kEnd(R"(the end of capture (\d+))");
        const size_t removed = line.find(" was removed ");
        // The disaggregator's line of what was queued on its input names each capture with what it had of it.
        if (line.find("DisaggregatorNode") < removed && line.compare(removed, 18, " was removed with ") == 0) {
            return;
        }
        const std::vector<uint64_t> named = CapturesListed(line);
        // What a producer held for a pipe to be added back belongs to captures, which the line names.
        if (line.compare(removed, 21, " was removed holding ") == 0) {
            static const std::regex kHeld(
                R"( was removed holding \d+ records? of captures? \d+(?:(?:, | and )\d+)* on "[a-z-]+" \d+ for a pipe )"
                R"(to be added back(?:, the end of capture \d+ among them)*: )"
                R"(what (?:it holds|they hold) is not stored)");
            EXPECT_TRUE(std::regex_search(line, kHeld)) << "a removal line that does not say what it held: " << line;
        }
        for (auto end = std::sregex_iterator(line.begin(), line.end(), kEnd); end != std::sregex_iterator(); ++end) {
            const uint64_t capture = std::stoull((*end)[1].str());
            EXPECT_TRUE(std::find(named.begin(), named.end(), capture) != named.end())
                << "a removal line that takes the end of capture " << capture << " along does not name it: " << line;
        }
    }

    // The captures a line lists after what it counts: "12 records of capture 3", "4 records of captures 1, 2 and 3".
    static std::vector<uint64_t> CapturesListed(const std::string& line) {
        static const std::regex kList(R"((?:records?|samples) of captures? (\d+(?:(?:, | and )\d+)*))");
        static const std::regex kNumber(R"(\d+)");
        std::smatch list;
        std::vector<uint64_t> numbers;
        if (!std::regex_search(line, list, kList)) {
            return numbers;
        }
        const std::string text = list[1].str();
        for (auto number = std::sregex_iterator(text.begin(), text.end(), kNumber); number != std::sregex_iterator();
             ++number) {
            numbers.push_back(std::stoull(number->str()));
        }
        return numbers;
    }

    bool Check() {
        for (int slot = 0; slot < 3; ++slot) {
            const Slot& store = mSlots[slot];
            if (store.unsettled) {
                continue;
            }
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

        for (int slot = 0; slot < 3; ++slot) {
            if (!mSlots[slot].unsettled) {
                CheckSent(slot);
                CheckLines(slot);
            }
        }
        ReadLines();
        EXPECT_EQ(mPlugInSaid, mPlugInLines) << "what the stores that came to the simulation lacked, as its lines say";

        const auto trigger = mGraph.NodeState<DigitalTriggerState>(Id(kTrigger));
        const auto progress = Progress(*trigger);
        const auto reported = Reported();
        EXPECT_EQ(progress.size(), reported.size()) << "trigger inputs with progress";
        for (const auto& [input, time] : reported) {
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
        return FailedParts() == mFailedBefore;
    }

    std::mt19937 mRandom;
    const TestSupport::Watchdog& mWatchdog;
    // The failed assertions before this sequence began.
    const int mFailedBefore;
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
    // The channels the capture enables (kChannelIndexes).
    bool mEnabled[kChannels] = {};
    uint64_t mCapture = 0;
    // A capture runs (from its StartCapture to what ends it).
    bool mCapturing = false;
    // The graph is stopped (between a Stop and its Start); a capture interface node put back has yet to list the
    // instrument.
    bool mStopped = false;
    bool mAwaitDevice = false;
    // The capture interface node that took the last capture was put back during it.
    bool mCaptureNodeReplaced = false;
    std::optional<uint64_t> mAwaitedEnd;
    // The pipes of the capture's path: the capture interface node's first, then the disaggregator's and the filter's;
    // id 0 for a pipe taken out while the filter is bypassed.
    struct PathEnds {
        CaptureGraph::End from;
        CaptureGraph::End to;
        uint64_t id = 0;
    };
    std::vector<PathEnds> mPath;
    uint64_t mSparePipes[2] = {};
    size_t mFilterIn = 0;
    size_t mFilterOut = 0;
    bool mBypassed = false;
    // The length of the log when the last capture started; whether an edit ended it, whether an edit that may lose
    // samples came during it, whether the filter's calibration lacks the capture's rate.
    size_t mCaptureLines = 0;
    bool mEndedByEdit = false;
    bool mLossy = false;
    bool mRefusing = false;
    // The store slot each trigger input reads, -1 for the unfed graph input, and the pipes.
    int mSources[2] = {0, -1};
    uint64_t mTriggerPipes[2] = {};
    ModelTrigger mModelTrigger;
    std::set<int> mUnsettledInputs;
    // The lines read so far: how far, and what the stores' lines said, by node.
    size_t mLinesRead = 0;
    std::map<uint64_t, StoreLines> mStoreLines;
    // Whether the trigger's results follow the model: not after a restart in the middle of a stream, until the next
    // restart between captures.
    bool mTriggerExact = true;
    std::vector<Tervan::GraphTime> mTriggerTimes;
    // The results before those the model has, which were not compared.
    size_t mResultsBefore = 0;
    SpilledFiles mFiles;
    // The time lines begun so far, and those stores began with a capture's record, by capture.
    int mLinesMade = 0;
    std::map<uint64_t, int> mFreshLines;
    int mRelated = 0;
    int mLossyCaptures = 0;
    int mMayLoseCaptures = 0;
    int mCaptures = 0;
    // The tap of what the capture interface node sends ("out" 1), its pipe, and what it told of each capture; the
    // settings read last, which belong to the capture of the records after them.
    std::shared_ptr<RecordingSink::Log> mRawLog;
    uint64_t mRawPipe = 0;
    std::shared_ptr<const DisaggregatorSettingsData> mRawSettings;
    std::map<uint64_t, RawCapture> mRaw;
    // The captures some of whose records may have gone with a capture interface node removed before the tap took them.
    std::set<uint64_t> mRawIncomplete;
    // Of those, the units the disaggregator had sent when it ended the capture itself, as the first of its ends said.
    std::map<uint64_t, int64_t> mUnitsReached;
    // Where each capture starts on the capture line, as far as worked out.
    std::map<uint64_t, Ps> mLineStarts;
    // The channels each capture enabled (bit 0, 1: digital 0, 1; bit 2: analog 0), and the capture whose end the
    // disaggregator had passed on when it began.
    std::map<uint64_t, int> mChannelsOf;
    std::map<uint64_t, uint64_t> mPreviousOf;
    // The capture whose end the disaggregator passed on last (0: none since it was put in), and the capture in which it
    // was put in while the graph was stopped (it never gets that one's end).
    uint64_t mSplitEnded = 0;
    uint64_t mSplitFreshIn = 0;
    // The graph input that feeds a simulation to a store.
    PipeWriter mSimulation;
    // The graph input that brings the plug-in's simulation its chunks; the samples it made, those each store node took
    // up to, the counts the model says its lines give and those they gave, and how many simulations were stored.
    PipeWriter mPlugInSteps;
    int64_t mPlugInMade = 0;
    std::map<uint64_t, int64_t> mPlugInTaken;
    std::vector<int64_t> mPlugInLines;
    std::vector<int64_t> mPlugInSaid;
    int mPlugInSimulations = 0;
    int mMoves = 0;
    // The consumers of the disaggregator's outputs that the test moves, the channel of the index each is on, and, by
    // split path and channel, the capture the disaggregator's output of that channel holds the stream of for the
    // consumer that went from it (the one that ran when it went, else the next one).
    SplitPath mSplitPaths[3];
    int mSplitAt[3] = {};
    std::map<std::pair<int, int>, uint64_t> mSplitHeldBy;
    // The capture during which a consumer came back to an index that held a stream for it.
    uint64_t mSplitReturnedIn = 0;
    int mSplitMoves = 0;
    // What the models of the stores replaced met.
    ModelStore::Seen mSeenBefore;
    // The capture interface node's pipe to the disaggregator is away, and "out" holds for it the stream of this
    // capture (the one that ran when it went, else the next one); the captures none of which reached the
    // disaggregator.
    bool mInputAway = false;
    uint64_t mInputHeld = 0;
    std::set<uint64_t> mSplitMissed;
};

// The seeds run: a fixed set, or VELOCORE_TIMELINE_SEEDS=first-last. Besides the edits every seed makes, the fixed set
// meets what the seeds of a wide range meet only now and then (the seeds decide it, not the timing of a run): captures
// none of which reached the disaggregator (seeds 15, 17, 58, 112), the rest of a capture that reaches a store during a
// later capture (17, 98, 112), a capture held whole for a store that showed it holding none of it, stored at its place
// (15, 58), the kept end of such a capture reaching a store while a later capture's stream is open there (98, 112), and
// a store with no rate that lacks a capture (1).
std::vector<uint32_t> Seeds() {
    if (const char* range = std::getenv("VELOCORE_TIMELINE_SEEDS")) {
        const std::string text(range);
        const size_t dash = text.find('-');
        const auto first = static_cast<uint32_t>(std::stoul(text.substr(0, dash)));
        const auto last = dash == std::string::npos ? first : static_cast<uint32_t>(std::stoul(text.substr(dash + 1)));
        std::vector<uint32_t> seeds(last - first + 1);
        std::iota(seeds.begin(), seeds.end(), first);
        return seeds;
    }
    return {1, 15, 17, 58, 98, 112};
}

TEST(GraphTimeLineSequenceTest, EveryStoreFollowsItsCapturesPlaceThroughTheWholeGraph) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "graph time line sequence");
    constexpr int kSteps = 60;
    const std::vector<uint32_t> seeds = Seeds();
    int captures = 0;
    int related = 0;
    int lossy = 0;
    int mayLose = 0;
    int moves = 0;
    int simulations = 0;
    int splitMoves = 0;
    int missedAtSplit = 0;
    ModelStore::Seen seen;
    int failed = 0;
    for (const uint32_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string log;
        std::string lines;
        bool passed = false;
        {
            // Refused restores, discards and captures write lines; they are not what is checked here.
            TestSupport::LockedStdoutCapture quiet;
            const int failedBefore = FailedParts();
            GraphSequence sequence(seed, watchdog, quiet);
            ASSERT_TRUE(sequence.Build()) << "the simulated instrument never came";
            try {
                passed = sequence.Run(kSteps);
            } catch (const std::exception& thrown) {
                ADD_FAILURE() << "thrown: " << thrown.what();
            }
            log = sequence.Log();
            related += sequence.Related();
            lossy += sequence.Lossy();
            mayLose += sequence.MayLose();
            captures += sequence.Captures();
            moves += sequence.Moves();
            simulations += sequence.PlugInSimulations();
            splitMoves += sequence.SplitMoves();
            missedAtSplit += sequence.MissedAtSplit();
            seen += sequence.Seen();
            lines = quiet.Text();
            if (passed) {
                for (const char* fault : {"Repeatable task pass threw an exception", "discarding extra data"}) {
                    EXPECT_EQ(quiet.Text().find(fault), std::string::npos) << fault << "\n" << quiet.Text();
                }
                passed = FailedParts() == failedBefore;
            }
        }
        if (!passed) {
            ADD_FAILURE() << "seed " << seed << " failed after these steps:\n"
                          << log << "\nwhat the graph wrote:\n"
                          << lines.substr(lines.size() - std::min<size_t>(lines.size(), 4000));
            if (++failed >= 3) {
                return;
            }
        }
    }
    // The relation of the channels was checked, not only passed over, and captures lost samples to edits. Which
    // captures are related, and whether an edit that may lose samples lost any, the timing of each run decides: these
    // are checked only over a set of seeds, and of such captures, large enough that some always are (over any 6 seeds
    // of 1-300, at least 21 related; over any seeds with 20 such captures, at least 7 lost samples).
    constexpr uint32_t kEnoughSeeds = 6;
    constexpr int kEnoughMayLose = 20;
    if (seeds.size() >= kEnoughSeeds) {
        EXPECT_GT(related, static_cast<int>(seeds.size())) << "captures whose analog and digital stores were related";
    }
    if (mayLose >= kEnoughMayLose) {
        EXPECT_GT(lossy, 0) << "captures that lost samples to an edit, of " << mayLose << " after an edit that may";
    }
    std::cout << seeds.size() << " seeds from " << seeds.front() << " to " << seeds.back() << ": " << failed
              << " failed; " << captures << " captures, " << related << " related analog to digital, " << lossy
              << " of " << mayLose << " after an edit that may lose samples lost some, with a line; " << moves
              << " taps moved between outputs, " << simulations << " stores fed a plug-in's simulation, " << splitMoves
              << " consumers moved between the disaggregator's indexes, " << missedAtSplit
              << " captures none of which reached the disaggregator; " << seen.lateDuringLater
              << " late rests dropped during a later capture, " << seen.atPlace
              << " late streams stored at their place, " << seen.keptEndDuringLater
              << " kept ends of a capture shown empty during a later capture, " << seen.unfilled
              << " captures lacked by a store with no rate\n";
}

} // namespace
