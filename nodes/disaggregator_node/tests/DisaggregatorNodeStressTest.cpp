#include "disaggregator_node/DisaggregatorNode.h"
#include "disaggregator_node/DisaggregatorState.h"
#include "graph/engine/Port.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureTransferData.h"
#include "support/DisaggregatorSettingsBuilder.h"
#include "support/LockedStdoutCapture.h"
#include "support/NodeHarness.h"
#include "support/Watchdog.h"
#include "tervan_base/time/GraphTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Tervan::GraphTime;
using Tervan::Graph::Data;
using Tervan::Graph::DisaggregatorNode;
using Tervan::Graph::DisaggregatorState;
using Tervan::Graph::Port;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::VectorData;
using TestSupport::NodeHarness;

std::shared_ptr<const VectorData<uint8_t>> Raw(size_t count) {
    return std::make_shared<const VectorData<uint8_t>>(std::vector<uint8_t>(count, 0xFF));
}

// Stops and restarts while passes run on another thread: a stop waits for the pass's work on the node's data and keeps
// what is left for the restart, no pass throws, and every output starts with a sampling configuration and carries
// exactly the whole units of every round, each correct: nothing is dropped across the restarts.
TEST(DisaggregatorStressTest, StopsAndRestartsDuringPasses) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    NodeHarness harness(std::make_unique<DisaggregatorNode>(), 2);
    harness.AttachInput("in");
    harness.AttachOutput("digital-out", 0);
    harness.AttachOutput("digital-out", 7);
    ASSERT_TRUE(harness.Start());

    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    // The whole units pushed: each settings record drops an incomplete unit before it.
    size_t units = 0;
    std::latch begin(2);
    std::thread passes([&] {
        begin.arrive_and_wait();
        while (!done.load()) {
            try {
                harness.Execute();
            } catch (const std::runtime_error& error) {
                ++unexpected;
                ADD_FAILURE() << error.what();
            }
        }
    });
    TestSupport::LockedStdoutCapture capture;
    begin.arrive_and_wait();
    for (size_t round = 0; round < 300; ++round) {
        harness.Push(TestSupport::VantixSettingsRecord(1e6));
        // Odd sizes, so that units straddle transfers.
        size_t bytes = 0;
        for (size_t i = 0; i < round % 7; ++i) {
            harness.Push(Raw(1 + (round + i) % 29));
            bytes += 1 + (round + i) % 29;
        }
        units += bytes / 8;
        harness.Stop();
        ASSERT_TRUE(harness.Start());
    }
    done.store(true);
    passes.join();
    EXPECT_EQ(unexpected.load(), 0);
    // One last round run here: on a busy machine the passes may never have run between a push and the stop that
    // drained it, and the checks below need something sent.
    harness.Push(TestSupport::VantixSettingsRecord(1e6));
    harness.Push(Raw(29));
    units += 29 / 8;
    harness.RunUntilIdle();
    EXPECT_EQ(capture.LinesStartingWith("DisaggregatorNodeInternals"), std::vector<std::string>{});

    for (const size_t channel : {size_t{0}, size_t{7}}) {
        const auto sent = harness.TakeOutput("digital-out", channel);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front()->GetTypeId(), SamplingConfigurationData::TypeId());
        size_t received = 0;
        for (const auto& record : sent) {
            if (record->GetTypeId() == VectorData<uint8_t>::TypeId()) {
                for (const uint8_t byte : *static_cast<const VectorData<uint8_t>&>(*record).mData) {
                    ASSERT_EQ(byte, 0xFF);
                    ++received;
                }
            }
        }
        // One byte of each channel per unit.
        EXPECT_EQ(received, units) << "channel " << channel;
    }
}

// A pass that has counted what it made and is sending it when the pipe of one of its outputs goes and another
// consumer's comes: what it counted reaches the consumer the output had when the pass began, and the new consumer gets
// the record that takes the stream up, after it, ahead of anything else. The pass is paused in its first push, on
// "digital-out" 0, while the edit of "digital-out" 1 waits for it.
TEST(DisaggregatorStressTest, WhatAPassCountedReachesTheConsumerItBeganWithAndTheNextOneTakesTheStreamUpAfterIt) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60));
    // A pass pauses once it is armed.
    std::atomic<bool> armed{false};
    std::latch counted(1);
    std::latch release(1);
    NodeHarness harness(std::make_unique<DisaggregatorNode>());
    harness.AttachInput("in");
    for (const size_t channel : {0, 1, 2}) {
        harness.AttachOutput("digital-out", channel);
    }
    ASSERT_TRUE(harness.Start());
    const auto pausing = harness.ReceiveOutput("digital-out", 0, [&](const std::shared_ptr<const Data>&) {
        if (armed.exchange(false)) {
            counted.count_down();
            release.wait();
        }
    });
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 1);
    auto settings = TestSupport::VantixSettingsRecord(1e6);
    settings->mCapture = capture;
    harness.Push(settings);
    harness.RunUntilIdle();
    // "digital-out" 2 holds what it takes for a pipe added back.
    harness.DetachOutput("digital-out", 2);
    harness.TakeOutput("digital-out", 1);

    armed.store(true);
    harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(std::vector<uint8_t>(8, 0xA5), capture, 0));
    // "digital-out" 1's pipe goes to another consumer meanwhile, the first one taking what reached it.
    const std::vector<std::shared_ptr<const Data>> first =
        harness.ReplaceConsumerWhileAPassSends("digital-out", 1, counted, release);
    harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(std::vector<uint8_t>(8, 0x5A), capture, 1));
    harness.RunUntilIdle();

    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.front()->GetTypeId(), VectorData<uint8_t>::TypeId());
    const auto next = harness.TakeOutput("digital-out", 1);
    ASSERT_FALSE(next.empty());
    const auto opening = std::dynamic_pointer_cast<const SamplingConfigurationData>(next.front());
    ASSERT_NE(opening, nullptr) << next.front()->GetTypeId().GetName();
    // The first transfer's 8 samples went to the first consumer; the stream is taken up after them.
    EXPECT_EQ(opening->mResumeSample, 8);
    EXPECT_EQ(opening->mCaptureNumber, 1u);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1]->GetTypeId(), VectorData<uint8_t>::TypeId());
}

// Progress updates queue up on a pool of several threads while settings resets cut in: the published times always
// end up at exactly the samples sent since the last settings.
TEST(DisaggregatorStressTest, ProgressEndsAtTheSamplesSentSinceTheLastSettings) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    NodeHarness harness(std::make_unique<DisaggregatorNode>(), 3);
    harness.AttachInput("in");
    harness.AttachOutput("digital-out", 0);
    ASSERT_TRUE(harness.Start());
    std::mt19937 engine(11);
    for (int round = 0; round < 40; ++round) {
        harness.Push(TestSupport::VantixSettingsRecord(1e6));
        harness.Execute();
        int64_t bytes = 0;
        const int transfers = static_cast<int>(engine() % 50);
        for (int i = 0; i < transfers; ++i) {
            const size_t size = 8 * (1 + engine() % 16);
            bytes += static_cast<int64_t>(size);
            harness.Push(Raw(size));
            harness.Execute();
        }
        if (round % 4 != 3) {
            continue;
        }
        harness.WaitForQueuedActions();
        const auto state = harness.GetStateAs<DisaggregatorState>();
        ASSERT_NE(state, nullptr);
        // Each byte is one sample of every channel.
        const GraphTime expected = GraphTime() + static_cast<double>(bytes) / 1e6;
        ASSERT_EQ(state->mLatestTimesProcessed.size(), 8u);
        for (const auto& [port, time] : state->mLatestTimesProcessed) {
            ASSERT_EQ(time, expected) << port.name << " " << port.index << " round " << round;
        }
    }
}

} // namespace
