/*
 * Stress test that drives one filter node from three threads: one pushes records and runs the
 * passes, one keeps switching the channel, and the test's own thread stops and starts the node. A
 * latch releases them together, and the pass thread ends the race by setting a shared flag that
 * the other two loops watch. After both threads are joined, the leftover records are drained and
 * counted, then one more stream is checked on the same node, so earlier output must be taken
 * first.
 */
#include "CalibrationFilterTestSupport.h"

#include "analog_calibration_filter/AnalogCalibrationFilter.h"
#include "analog_calibration_filter/SetCalibration.h"
#include "analog_calibration_filter/SetChannel.h"
#include "graph/engine/Data.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "support/LockedStdoutCapture.h"
#include "support/NodeHarness.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace CalibrationFilterTest;
using Tervan::Graph::AnalogCalibrationFilter;
using Tervan::Graph::Data;
using Tervan::Graph::VectorData;
using TestSupport::NodeHarness;
using TestSupport::Watchdog;

// Passes filter while the node is stopped and started, and while the client changes the calibration, on other
// threads: the stream state stays whole (no race, no record torn between two streams), no restart drops a record (every
// configuration goes out, and no pass throws), and once the racing ends a new stream filters exactly as a fresh node
// would.
TEST(AnalogCalibrationFilterConcurrencyTest, RestartsAndNewCalibrationsWhilePassesRun) {
    Watchdog watchdog(std::chrono::seconds(120), "restarts while passes run");
    NodeHarness harness(std::make_unique<AnalogCalibrationFilter>());
    {
        Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration action;
        action.mCalibration = TwoChannels(3, 11);
        harness.GetDispatcher().Dispatch(action);
    }
    harness.AttachInput("in");
    harness.AttachOutput("out", 0);
    ASSERT_TRUE(harness.Start());

    TestSupport::LockedStdoutCapture capture;
    std::atomic<int> refused{0};
    // Counts the two threads below and the test's own thread, so none starts before the others are
    // ready.
    std::latch ready(3);
    std::atomic<bool> done{false};
    std::thread passes([&] {
        ready.arrive_and_wait();
        for (int round = 0; round < 300; ++round) {
            harness.Push(Configuration());
            // Lengths run from 13 to 62. In round 0, 13 + 96 = 109 samples make 13 blocks of 8 and
            // leave 5 carried when the next configuration arrives.
            harness.Push(Record(Noise(static_cast<size_t>(13 + round % 50), static_cast<unsigned>(round))));
            harness.Push(Record(Noise(96)));
            for (int pass = 0; pass < 3; ++pass) {
                // An exception leaving a thread's function would end the whole process, so it is
                // turned into a test failure here.
                try {
                    harness.GetKernel().Execute(harness.GetDispatcher());
                } catch (const std::runtime_error& error) {
                    ++refused;
                    ADD_FAILURE() << error.what();
                }
            }
        }
        done = true;
    });
    std::thread client([&] {
        ready.arrive_and_wait();
        for (int64_t change = 0; !done; ++change) {
            Tervan::Graph::AnalogCalibrationFilterActions::SetChannel action;
            // Alternates between 0 and 1, which both have a set, so no stream is refused for its
            // channel.
            action.mChannel = change % 2;
            harness.GetDispatcher().Dispatch(action);
            std::this_thread::yield();
        }
    });
    ready.arrive_and_wait();
    for (int restart = 0; restart < 60 && !done; ++restart) {
        harness.Stop();
        // Not an ASSERT: returning here would destroy threads still joinable, which terminates the
        // process.
        EXPECT_TRUE(harness.Start());
        std::this_thread::yield();
    }
    passes.join();
    client.join();
    EXPECT_EQ(refused.load(), 0);
    // Passes that met a stopped node may have left records waiting. The restart loop ends on a
    // start, so they can be drained now.
    harness.RunUntilIdle();
    const auto raced = harness.TakeOutput("out", 0);
    EXPECT_EQ(std::count_if(raced.begin(), raced.end(),
                            [](const auto& record) {
                                return record->GetTypeId() == Tervan::Graph::SamplingConfigurationData::TypeId();
                            }),
              300);

    // A clean stream after the race.
    harness.Stop();
    ASSERT_TRUE(harness.Start());
    {
        // The race may have ended on either channel, so it is fixed here.
        Tervan::Graph::AnalogCalibrationFilterActions::SetChannel action;
        action.mChannel = 1;
        harness.GetDispatcher().Dispatch(action);
    }
    const Samples stream = Noise(40);
    harness.Push(Configuration());
    harness.Push(Record(stream));
    harness.RunUntilIdle();
    const auto sent = harness.TakeOutput("out", 0);
    ASSERT_EQ(sent.size(), 2u);
    const auto samples = std::dynamic_pointer_cast<const VectorData<int16_t>>(sent[1]);
    ASSERT_NE(samples, nullptr);
    // 40 samples filtered, the first 11 of them dropped.
    EXPECT_EQ(samples->mData->size(), 29u);
}

} // namespace
