/*
 * Three threads share one results object: a worker appends frames, each followed by its marker, a
 * second thread keeps discarding old frames, and the test's own thread reads as a host would. A
 * barrier releases them together, and the flag set after the last append ends both polling loops.
 * The reader builds its queries from a frame count taken a moment earlier, so its checks must
 * still hold after further adding and discarding. Totals are compared once both threads have
 * joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "AnalyzerTestSupport.h"
#include "support/Watchdog.h"

namespace {

using AnalyzerTestSupport::MakeFrame;
using AnalyzerTestSupport::TestResults;

// A worker adds frames and markers while the host reads ranges and frames, discards old frames and requests text, as
// the analyzer host does during a long capture. Every view stays consistent and the reported changes add up to the
// account.
TEST(AnalyzerResultsStressTest, WorkerAndHostShareResultsConsistently) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    constexpr S64 kFrames = 20000;
    // Frame i covers samples 10i to 10i+9 and marker i sits at 10i, so an index gives its samples
    // directly.
    constexpr S64 kWidth = 10;
    TestResults results;
    Channel channel(0, 0, ChannelDataType::Digital);
    // Guards reported; the callback runs under the results' mutex, so this lock comes after it.
    std::mutex accountMutex;
    long long reported = 0;
    results.Data().SetMemoryChangeCallback([&](long long change) {
        std::lock_guard lock(accountMutex);
        reported += change;
    });

    std::barrier start(3);
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        start.arrive_and_wait();
        for (S64 i = 0; i < kFrames; ++i) {
            const S64 begin = i * kWidth;
            EXPECT_EQ(results.AddFrame(MakeFrame(begin, begin + kWidth - 1, static_cast<U64>(i))), static_cast<U64>(i));
            results.AddMarker(static_cast<U64>(begin), AnalyzerResults::MarkerType::Dot, channel);
        }
        workerDone = true;
    });
    std::thread discarder([&] {
        start.arrive_and_wait();
        while (!workerDone) {
            const U64 frames = results.GetNumFrames();
            if (frames > 100) {
                // With 250 frames the limit is sample 1500, so frames 0 to 149 go. The test above
                // keeps the unsigned subtraction from wrapping.
                results.Data().DiscardFramesOlderThan((frames - 100) * kWidth);
            }
            std::this_thread::yield();
        }
    });
    start.arrive_and_wait();
    while (!workerDone) {
        const U64 frames = results.GetNumFrames();
        if (frames == 0) {
            continue;
        }
        U64 first = 0;
        U64 last = 0;
        const S64 probe = static_cast<S64>(frames - 1) * kWidth;
        // The probed frame may already be discarded, so finding nothing is accepted.
        if (results.GetFramesInRange(probe, probe + kWidth - 1, &first, &last)) {
            EXPECT_LE(first, last);
            EXPECT_LT(last, results.GetNumFrames());
        }
        const U64 firstRetained = results.Data().GetFirstFrame();
        try {
            EXPECT_EQ(results.GetFrame(frames - 1).mData1, frames - 1);
        } catch (const std::out_of_range&) {
            // Discarded meanwhile.
        }
        EXPECT_LE(firstRetained, results.GetNumFrames());
        U64 firstMarker = 0;
        U64 lastMarker = 0;
        // The worker adds a frame before its marker, so the newest counted frame may have no
        // marker yet.
        if (results.GetMarkersInRange(channel, probe, probe, &firstMarker, &lastMarker)) {
            EXPECT_EQ(firstMarker, frames - 1);
        }
        Channel bubbleChannel = channel;
        results.ClearResultStrings();
        results.BuildBubbleText(frames - 1, bubbleChannel, DisplayBase::Decimal);
        const char** strings = nullptr;
        U32 count = 0;
        results.GetResultStrings(&strings, &count);
        EXPECT_GE(count, 1u);
    }
    worker.join();
    discarder.join();
    EXPECT_EQ(results.GetNumFrames(), static_cast<U64>(kFrames));
    EXPECT_EQ(results.GetNumMarkers(channel), static_cast<U64>(kFrames));
    // Read before locking accountMutex, which keeps the lock order: results first, account second.
    const long long accounted = results.Data().GetMemoryBytes();
    std::lock_guard lock(accountMutex);
    EXPECT_EQ(reported, accounted);
}

} // namespace
