// The capture interface node's pipe removed during a capture, in a whole graph on the simulated Vantix 8 (the node,
// the disaggregator, a creator and a store of digital channel 0 and of analog channel 0): with the graph running or
// stopped, the node then kept or removed, and the disaggregator fed again (by the node's pipe put back, or by a new
// capture interface node). The capture ends at the edit with a line; what it sent before reaches the stores, and its
// end, held by the node for the pipe added back, reaches them as soon as the graph runs with the pipe back, so that
// they show the capture's number. A node removed with the end held names it, and the stores learn where the capture
// ended from the next capture.

#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/Stop.h"
#include "graph/state/NodeState.h"
#include "graph/state/StoreState.h"
#include "support/CaptureGraph.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/DeviceAdapterActions.h"
#include "usb_interface_node/TervanDeviceState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <string>

namespace UsbInterfaceNodeGraphEdit {

using namespace Tervan::Graph;
using TestSupport::CaptureGraph;
using TestSupport::WaitFor;
using CaptureError = TervanDeviceState::CaptureError;
using ChannelType = TervanDeviceState::ChannelType;

constexpr auto kVantix8 = TestSupport::kSimulatedVantix8;
constexpr uint64_t kCapture = 1;
constexpr uint64_t kSplit = 2;
constexpr uint64_t kDigitalCreator = 10;
constexpr uint64_t kDigitalStore = 11;
constexpr uint64_t kAnalogCreator = 20;
constexpr uint64_t kAnalogStore = 21;
constexpr uint64_t kNewCapture = 30;
constexpr uint64_t kStores[] = {kDigitalStore, kAnalogStore};

// A limit for the graph to pass a capture on to the stores; far above what it takes on a busy machine.
constexpr auto kStoreLimit = std::chrono::seconds(60);

const std::string kEndedLine =
    "Capture 1 of device 1000003 ended: the pipe of \"out\" 0 of the capture interface node 1 was removed during the "
    "capture, and no pipe is left on \"out\": what it sent before goes on to the stores, and its end is held for a "
    "pipe added back [";

struct EditCase {
    const char* name;
    // The graph is stopped before the capture starts, and started again once the disaggregator is fed again.
    bool stopped;
    // The capture interface node is removed after its pipe, and a new one feeds the disaggregator.
    bool nodeRemoved;

    friend void PrintTo(const EditCase& edit, std::ostream* out) { *out << edit.name; }
};

class CapturePipeRemovalTest : public ::testing::TestWithParam<EditCase> {
protected:
    void SetUp() override {
        mGraph.AddNode(kCapture, "UsbInterfaceNode");
        mGraph.AddNode(kSplit, "DisaggregatorNode");
        mGraph.AddNode(kDigitalCreator, "DigitalCreatorNode");
        mGraph.AddNode(kDigitalStore, "DigitalStore");
        mGraph.AddNode(kAnalogCreator, "AnalogCreatorNode");
        mGraph.AddNode(kAnalogStore, "AnalogStore");
        mCapturePipe = mGraph.AddPipe({kCapture, "out"}, {kSplit, "in"});
        mGraph.AddPipe({kSplit, "digital-out", 0}, {kDigitalCreator, "in"});
        mGraph.AddPipe({kDigitalCreator, "out"}, {kDigitalStore, "in"});
        mGraph.AddPipe({kSplit, "analog-out", 0}, {kAnalogCreator, "in"});
        mGraph.AddPipe({kAnalogCreator, "out"}, {kAnalogStore, "in"});
        mGraph.Dispatch(GraphActions::Start());
        ASSERT_TRUE(mGraph.WaitForDevice(kCapture, kVantix8, mWatchdog));
        auto settings = std::make_unique<SetTervanDeviceSettings>();
        settings->deviceId = kVantix8;
        settings->settings.enabledChannels = {{ChannelType::Digital, 0}, {ChannelType::Analog, 0}};
        settings->settings.sampleRate = {5000000.0, 2500000.0};
        mGraph.Route(kCapture, std::move(settings));
    }

    // Whether every store shows `capture` as the last capture whose end reached it.
    bool StoresShow(uint64_t capture) const {
        for (const uint64_t store : kStores) {
            const auto state = mGraph.NodeState<StoreState>(store);
            if (state == nullptr || state->mStoredCaptureNumber != capture) {
                return false;
            }
        }
        return true;
    }

    TestSupport::Watchdog mWatchdog{std::chrono::seconds(120)};
    TestSupport::LockedStdoutCapture mLines;
    CaptureGraph mGraph;
    uint64_t mCapturePipe = 0;
};

TEST_P(CapturePipeRemovalTest, TheCaptureEndsAtTheEditAndReachesTheStoresOnceTheGraphRunsWithTheDisaggregatorFed) {
    const EditCase& edit = GetParam();
    if (edit.stopped) {
        mGraph.Dispatch(GraphActions::Stop());
    }
    mGraph.Route(kCapture, std::make_unique<StartCapture>(kVantix8));
    ASSERT_EQ(mGraph.NodeState<TervanDeviceState>(kCapture)->captureNumber, 1u);
    // Until the capture's samples are on their way: queued at the disaggregator in a stopped graph, in the stores in
    // a running one.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (edit.stopped) {
                return mGraph.NodeState<NodeState>(kSplit)->mMemoryBytes > 0;
            }
            for (const uint64_t store : kStores) {
                const auto held = mGraph.NodeState<StoreState>(store)->mDataInterval;
                if (!(held.mBegin < held.mEnd)) {
                    return false;
                }
            }
            return true;
        },
        mWatchdog, kStoreLimit));

    mGraph.RemovePipe(mCapturePipe);
    // The edit itself ends the capture, as StopCapture would.
    const auto device = mGraph.NodeState<TervanDeviceState>(kCapture);
    EXPECT_FALSE(device->capturingDevice.has_value());
    EXPECT_EQ(device->error, CaptureError::OtherError);
    EXPECT_EQ(device->captureNumber, 1u);
    EXPECT_EQ(mLines.LinesStartingWith(kEndedLine).size(), 1u) << mLines.Text();

    uint64_t source = kCapture;
    uint64_t shown = 1;
    if (edit.nodeRemoved) {
        mGraph.RemoveNode(kCapture);
        // Its line comes as the node goes, which may be a moment after the removal's answer. It holds the record that
        // takes the capture up where the pipe went and the capture's end, and whatever the stream sent between the
        // edit and the capture's stop, which the machine's pace decides.
        const std::regex held("The capture interface node 1 was removed holding [0-9]+ records of capture 1 on "
                              "\"out\" 0 for a pipe to be added back, the end of capture 1 among them: .*");
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto lines = mLines.LinesStartingWith("The capture interface node 1 was removed ");
                return lines.size() == 1 && std::regex_match(lines[0], held);
            },
            mWatchdog, kStoreLimit))
            << mLines.Text();
        mGraph.AddNode(kNewCapture, "UsbInterfaceNode");
        source = kNewCapture;
    }
    mGraph.AddPipe({source, "out"}, {kSplit, "in"});
    if (edit.stopped || edit.nodeRemoved) {
        // A node added to a running graph waits for its Start too.
        mGraph.Dispatch(GraphActions::Start());
    }
    if (edit.nodeRemoved) {
        // The next capture's first record tells the stores where the capture ended.
        ASSERT_TRUE(mGraph.WaitForDevice(kNewCapture, kVantix8, mWatchdog));
        auto settings = std::make_unique<SetTervanDeviceSettings>();
        settings->deviceId = kVantix8;
        settings->settings.enabledChannels = {{ChannelType::Digital, 0}, {ChannelType::Analog, 0}};
        settings->settings.sampleRate = {5000000.0, 2500000.0};
        mGraph.Route(kNewCapture, std::move(settings));
        mGraph.Route(kNewCapture, std::make_unique<StartCapture>(kVantix8));
        mGraph.Route(kNewCapture, std::make_unique<StopCapture>());
        shown = 2;
    }
    EXPECT_TRUE(WaitFor([&] { return StoresShow(shown); }, mWatchdog, kStoreLimit))
        << "the stores never showed capture " << shown << "\n"
        << mLines.Text();
    for (const uint64_t store : kStores) {
        const auto state = mGraph.NodeState<StoreState>(store);
        EXPECT_LT(state->mDataInterval.mBegin, state->mDataInterval.mEnd) << "store " << store;
    }
    EXPECT_EQ(mLines.LinesStartingWith("Capture 1 of device 1000003").size(), 1u) << mLines.Text();
}

INSTANTIATE_TEST_SUITE_P(Edits,
                         CapturePipeRemovalTest,
                         ::testing::Values(EditCase{"RunningNodeKept", false, false},
                                           EditCase{"RunningNodeRemoved", false, true},
                                           EditCase{"StoppedNodeKept", true, false},
                                           EditCase{"StoppedNodeRemoved", true, true}),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// A capture that runs and ends while the pipe of "out" is away (ended by StopCapture, or by a graph Stop): the index
// holds all of it for the pipe added back, so that the stores behind store it whole and show it.
TEST_F(CapturePipeRemovalTest, ACaptureRunWhileThePipeIsAwayReachesThePipeAddedBackWhole) {
    for (const bool graphStopped : {false, true}) {
        SCOPED_TRACE(graphStopped ? "ended by a graph Stop" : "ended by StopCapture");
        const uint64_t number = graphStopped ? 2 : 1;
        mGraph.RemovePipe(mCapturePipe);
        mGraph.Route(kCapture, std::make_unique<StartCapture>(kVantix8));
        ASSERT_EQ(mGraph.NodeState<TervanDeviceState>(kCapture)->captureNumber, number);
        if (graphStopped) {
            mGraph.Dispatch(GraphActions::Stop());
        } else {
            mGraph.Route(kCapture, std::make_unique<StopCapture>());
        }
        mCapturePipe = mGraph.AddPipe({kCapture, "out"}, {kSplit, "in"});
        if (graphStopped) {
            mGraph.Dispatch(GraphActions::Start());
        }
        EXPECT_TRUE(WaitFor([&] { return StoresShow(number); }, mWatchdog, kStoreLimit))
            << "the stores never showed capture " << number << "\n"
            << mLines.Text();
        EXPECT_EQ(mLines.LinesStartingWith("DisaggregatorNode node 2 gets the end of capture").size(), 0u)
            << mLines.Text();
        EXPECT_EQ(mLines.LinesStartingWith("Capture " + std::to_string(number) +
                                           " of device 1000003 started with no pipe on \"out\" of the capture "
                                           "interface node 1: it is held for a pipe added back")
                      .size(),
                  1u)
            << mLines.Text();
        EXPECT_EQ(mGraph.NodeState<TervanDeviceState>(kCapture)->error, CaptureError::NoError) << "stored whole";
    }
}

} // namespace UsbInterfaceNodeGraphEdit
