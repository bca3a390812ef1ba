// Random lists of what a client does to a capture graph on a simulated Vantix 8 (fixed seeds): captures, stops,
// graph Stops and Starts (a Start also while the graph runs), rate changes, a pipe moved from one of the
// disaggregator's outputs to another (its removal and its addition each stop and restart the disaggregator), with the
// nodes' ids in random order, so that the nodes stop in every order. After each list every capture must have reached
// the disaggregator's outputs whole (compared with what the instrument sent, split by the demultiplexer itself), its
// end behind it, and every store must show the last capture's number; no transfer may be thrown away without the state
// saying so. The creator of the moved pipe takes, when the pipe comes back to an output, what that output held for it
// meanwhile: samples it has no place for (those of a capture whose stream it has already ended) it drops with its
// line, and the capture interface node then shows OtherError, if that was the last capture; the other creators drop
// nothing.

#include "disaggregator_node/demux/ChannelVectors.h"
#include "disaggregator_node/demux/Demultiplexers.h"
#include "disaggregator_node/demux/StreamLayout.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/Stop.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "graph/state/GraphState.h"
#include "graph/state/StoreState.h"
#include "signal_views/DigitalCreatorNode.h"
#include "support/CaptureGraph.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/DeviceAdapterActions.h"
#include "usb_interface_node/TervanDeviceState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Tervan::Graph;
using Records = std::vector<std::shared_ptr<const Data>>;
using Bytes = std::vector<uint8_t>;
namespace Actions = Tervan::Graph::GraphActions;

constexpr UsbDeviceId kVantix8 = TestSupport::kSimulatedVantix8;

// What one capture left on a sink: its records up to and including its end.
struct Capture {
    Records mRecords;
    uint64_t mEndNumber = 0;
};

std::vector<Capture> SplitByEnds(const Records& records) {
    std::vector<Capture> captures(1);
    for (const auto& record : records) {
        if (const auto end = std::dynamic_pointer_cast<const CaptureEndData>(record)) {
            captures.back().mEndNumber = end->mCaptureNumber;
            captures.emplace_back();
        } else {
            captures.back().mRecords.push_back(record);
        }
    }
    return captures;
}

// The capture graph, its nodes numbered in the order a seed chose, with two sinks: one between the capture interface
// node and the disaggregator, one on the disaggregator's digital output 1.
class SequenceGraph {
public:
    enum Role {
        kCapture,
        kSplit,
        kRawSink,
        kDigitalSink,
        kDigitalCreator,
        kDigitalStore,
        kAnalogCreator,
        kAnalogStore,
        kLateCreator,
        kLateStore,
        kRoles
    };

    explicit SequenceGraph(std::mt19937& random) {
        mIds.resize(kRoles);
        std::iota(mIds.begin(), mIds.end(), 1);
        std::shuffle(mIds.begin(), mIds.end(), random);
        Add(kCapture, "UsbInterfaceNode");
        Add(kSplit, "DisaggregatorNode");
        AddSink(kRawSink);
        AddSink(kDigitalSink);
        Add(kDigitalCreator, "DigitalCreatorNode");
        Add(kDigitalStore, "DigitalStore");
        Add(kAnalogCreator, "AnalogCreatorNode");
        Add(kAnalogStore, "AnalogStore");
        Add(kLateCreator, "DigitalCreatorNode");
        Add(kLateStore, "DigitalStore");
        Pipe({kCapture, "out", 0}, {kRawSink, "in", 0});
        Pipe({kRawSink, "out", 0}, {kSplit, "in", 0});
        Pipe({kSplit, "digital-out", 1}, {kDigitalSink, "in", 0});
        Pipe({kSplit, "digital-out", 0}, {kDigitalCreator, "in", 0});
        Pipe({kDigitalCreator, "out", 0}, {kDigitalStore, "in", 0});
        Pipe({kSplit, "analog-out", 0}, {kAnalogCreator, "in", 0});
        Pipe({kAnalogCreator, "out", 0}, {kAnalogStore, "in", 0});
        Pipe({kLateCreator, "out", 0}, {kLateStore, "in", 0});
        mLatePipe = Pipe({kSplit, "digital-out", mLateChannel}, {kLateCreator, "in", 0});
    }

    // Moves the pipe of a creator and store of their own from the disaggregator's digital output 2 to 3, or back.
    void MoveLatePipe() {
        mGraph.RemovePipe(mLatePipe);
        mLateChannel = 5 - mLateChannel;
        mLatePipe = Pipe({kSplit, "digital-out", mLateChannel}, {kLateCreator, "in", 0});
    }

    void Dispatch(const Tervan::Redux::Action& action) { mGraph.Dispatch(action); }
    void Route(std::unique_ptr<Tervan::Redux::Action> action) { mGraph.Route(Id(kCapture), std::move(action)); }
    bool WaitForDevice(const TestSupport::Watchdog& watchdog) {
        return mGraph.WaitForDevice(Id(kCapture), kVantix8, watchdog);
    }
    std::vector<TervanDeviceState::SampleRateSetting> OfferedRates() const {
        return mGraph.OfferedRates(Id(kCapture), kVantix8);
    }

    std::shared_ptr<const TervanDeviceState> Device() const {
        return mGraph.NodeState<TervanDeviceState>(Id(kCapture));
    }
    std::optional<uint64_t> StoredCapture(Role store) const {
        const auto state = mGraph.NodeState<StoreState>(Id(store));
        return state ? state->mStoredCaptureNumber : std::nullopt;
    }
    Records SinkRecords(size_t sink) const { return mSinks.at(sink)->Copy(); }
    uint64_t Id(Role role) const { return mIds.at(role); }

private:
    struct End {
        Role role;
        std::string port;
        uint64_t index;
    };

    void Add(Role role, const std::string& kind) { mGraph.AddNode(Id(role), kind); }
    // A sink in place of a digital creator.
    void AddSink(Role role) {
        auto sink = std::make_unique<TestSupport::RecordingSink>(
            DigitalCreatorNode::TypeId(),
            std::vector<std::string>{VectorData<uint8_t>::TypeId().GetName(), VectorData<int16_t>::TypeId().GetName(),
                                     DisaggregatorSettingsData::TypeId().GetName(),
                                     SamplingConfigurationData::TypeId().GetName()});
        mSinks.push_back(sink->GetLog());
        mGraph.AddNode(Id(role), "DigitalCreatorNode", std::move(sink));
    }
    uint64_t Pipe(const End& from, const End& to) {
        return mGraph.AddPipe({Id(from.role), from.port, from.index}, {Id(to.role), to.port, to.index});
    }

    TestSupport::CaptureGraph mGraph;
    std::vector<uint64_t> mIds;
    uint64_t mLatePipe = 0;
    uint64_t mLateChannel = 2;
    std::vector<std::shared_ptr<TestSupport::RecordingSink::Log>> mSinks;
};

// Digital channel 1 of the bytes of one capture as the disaggregator splits them: whole units only.
Bytes ExpectedDigitalOne(const Capture& raw) {
    std::shared_ptr<const DisaggregatorSettingsData> settings;
    Bytes stream;
    for (const auto& record : raw.mRecords) {
        if (auto found = std::dynamic_pointer_cast<const DisaggregatorSettingsData>(record)) {
            EXPECT_EQ(settings, nullptr) << "one settings record per capture";
            settings = std::move(found);
        } else if (const auto bytes = std::dynamic_pointer_cast<const VectorData<uint8_t>>(record)) {
            stream.insert(stream.end(), bytes->mData->begin(), bytes->mData->end());
        }
    }
    if (settings == nullptr) {
        ADD_FAILURE() << "a capture without settings";
        return {};
    }
    const uint32_t unit = StreamLayout::FromSettings(*settings).mUnitBytes;
    stream.resize(stream.size() / unit * unit);
    ChannelVectors vectors;
    DemultiplexVantix8(stream, std::get<Vantix8Settings>(settings->mModelSettings), vectors);
    return vectors.mDigital[1] ? *vectors.mDigital[1] : Bytes{};
}

Bytes Received(const Capture& split) {
    Bytes received;
    for (const auto& record : split.mRecords) {
        if (const auto bytes = std::dynamic_pointer_cast<const VectorData<uint8_t>>(record)) {
            received.insert(received.end(), bytes->mData->begin(), bytes->mData->end());
        }
    }
    return received;
}

using TestSupport::WaitFor;

TEST(CaptureRestartSequenceTest, EveryCaptureReachesTheSplitWholeAndItsEndEveryStoreInAnyOrder) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60));
    TestSupport::LockedStdoutCapture output;
    constexpr int kLists = 16;
    constexpr int kSteps = 40;
    const std::string kDrops = " drops samples ";
    for (unsigned seed = 1; seed <= kLists; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // What the seed's graph writes, and from where on that of its last capture.
        const size_t seedOutput = output.Text().size();
        size_t lastCaptureOutput = seedOutput;
        SequenceGraph graph(random);
        graph.Dispatch(Actions::Start());
        ASSERT_TRUE(graph.WaitForDevice(watchdog));

        // Digital 0 and 1 and analog 0, at the device's slowest mixed rates.
        auto settings = std::make_unique<SetTervanDeviceSettings>();
        settings->deviceId = kVantix8;
        settings->settings.enabledChannels = {{TervanDeviceState::ChannelType::Digital, 0},
                                              {TervanDeviceState::ChannelType::Digital, 1},
                                              {TervanDeviceState::ChannelType::Analog, 0}};
        graph.Route(std::move(settings));
        auto rates = graph.OfferedRates();
        ASSERT_GE(rates.size(), 2u);
        rates.resize(std::min<size_t>(rates.size(), 3));

        std::string steps;
        for (int step = 0; step < kSteps; ++step) {
            const int choice = std::uniform_int_distribution<int>(0, 99)(random);
            if (choice < 22) {
                steps += 'C';
                const auto before = graph.Device()->captureNumber;
                graph.Route(std::make_unique<StartCapture>(kVantix8));
                if (graph.Device()->captureNumber != before) {
                    lastCaptureOutput = output.Text().size();
                }
            } else if (choice < 40) {
                steps += 'S';
                graph.Route(std::make_unique<StopCapture>());
            } else if (choice < 55) {
                steps += 'p';
                graph.Dispatch(Actions::Stop());
            } else if (choice < 72) {
                steps += 's';
                graph.Dispatch(Actions::Start());
            } else if (choice < 85) {
                steps += 'P';
                graph.MoveLatePipe();
            } else if (choice < 92) {
                steps += 'R';
                const auto& rate = rates[std::uniform_int_distribution<size_t>(0, rates.size() - 1)(random)];
                graph.Route(std::make_unique<DeviceAdapterActions::SetSampleRate>(kVantix8, rate.digital, rate.analog));
            } else {
                steps += 'w';
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 30)(random)));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
            watchdog.Progress();
        }
        SCOPED_TRACE("steps " + steps);
        graph.Route(std::make_unique<StopCapture>());
        graph.Dispatch(Actions::Start());
        const uint64_t captures = graph.Device()->captureNumber.value_or(0);
        const bool settled = WaitFor(
            [&] {
                const auto rawEnds = SplitByEnds(graph.SinkRecords(0)).size() - 1;
                const auto splitEnds = SplitByEnds(graph.SinkRecords(1)).size() - 1;
                return rawEnds == captures && splitEnds == captures &&
                       graph.StoredCapture(SequenceGraph::kDigitalStore).value_or(0) == captures &&
                       graph.StoredCapture(SequenceGraph::kAnalogStore).value_or(0) == captures;
            },
            watchdog);
        EXPECT_TRUE(settled) << "ends of " << captures << " captures: " << SplitByEnds(graph.SinkRecords(0)).size() - 1
                             << " before the split, " << SplitByEnds(graph.SinkRecords(1)).size() - 1 << " after it; "
                             << "stored " << graph.StoredCapture(SequenceGraph::kDigitalStore).value_or(0) << " and "
                             << graph.StoredCapture(SequenceGraph::kAnalogStore).value_or(0);

        const auto raw = SplitByEnds(graph.SinkRecords(0));
        const auto split = SplitByEnds(graph.SinkRecords(1));
        EXPECT_EQ(raw.size(), captures + 1);
        EXPECT_EQ(split.size(), captures + 1);
        EXPECT_TRUE(split.back().mRecords.empty());
        for (uint64_t capture = 0; capture < std::min<uint64_t>({captures, raw.size() - 1, split.size() - 1});
             ++capture) {
            EXPECT_EQ(raw[capture].mEndNumber, capture + 1);
            EXPECT_EQ(split[capture].mEndNumber, capture + 1);
            const Bytes expected = ExpectedDigitalOne(raw[capture]);
            const Bytes received = Received(split[capture]);
            EXPECT_EQ(received.size(), expected.size()) << "capture " << capture + 1;
            EXPECT_TRUE(received == expected) << "capture " << capture + 1;
            const auto configured = std::dynamic_pointer_cast<const SamplingConfigurationData>(
                split[capture].mRecords.empty() ? nullptr : split[capture].mRecords.front());
            EXPECT_NE(configured, nullptr) << "capture " << capture + 1 << " starts with its configuration";
        }
        // The lines of a creator dropping samples, or of a store missing some, written since `from`. OtherError comes
        // only from the moved pipe's creator dropping samples of the last capture, or its store finding the rest of
        // the capture on the output the pipe came back to elsewhere on its time line than what it holds, and with
        // their line.
        const auto lines = [&](size_t from, const std::string& kind, SequenceGraph::Role node,
                               const std::string& what) {
            const std::string line = kind + " node " + std::to_string(graph.Id(node)) + what;
            const std::string text = output.Text().substr(from);
            std::vector<std::string> found;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
                if (at == 0 || text[at - 1] == '\n') {
                    found.push_back(text.substr(at, text.find('\n', at) - at));
                }
            }
            return found;
        };
        const auto drops = [&](size_t from, const std::string& kind, SequenceGraph::Role creator) {
            return lines(from, kind, creator, kDrops);
        };
        const auto error = graph.Device()->error;
        if (error != TervanDeviceState::CaptureError::NoError) {
            EXPECT_EQ(error, TervanDeviceState::CaptureError::OtherError);
            EXPECT_FALSE(drops(lastCaptureOutput, "DigitalCreatorNode", SequenceGraph::kLateCreator).empty() &&
                         lines(lastCaptureOutput, "Digital store", SequenceGraph::kLateStore, " ").empty())
                << "an error without a line of the moved pipe's creator or store about capture " << captures;
        }
        EXPECT_EQ(drops(seedOutput, "DigitalCreatorNode", SequenceGraph::kDigitalCreator), std::vector<std::string>{});
        EXPECT_EQ(drops(seedOutput, "AnalogCreatorNode", SequenceGraph::kAnalogCreator), std::vector<std::string>{});
        for (const auto store : {SequenceGraph::kDigitalStore, SequenceGraph::kAnalogStore}) {
            EXPECT_EQ(lines(seedOutput, store == SequenceGraph::kDigitalStore ? "Digital store" : "Analog store", store,
                            " lacks "),
                      std::vector<std::string>{});
        }
        graph.Dispatch(Actions::Stop());
    }
    for (const char* refusal :
         {"Repeatable task pass threw an exception", "DisaggregatorNode drops", "discarding extra data"}) {
        EXPECT_EQ(output.LinesStartingWith(refusal), std::vector<std::string>{}) << refusal;
        EXPECT_EQ(output.Text().find(refusal), std::string::npos) << refusal;
    }
}

} // namespace
