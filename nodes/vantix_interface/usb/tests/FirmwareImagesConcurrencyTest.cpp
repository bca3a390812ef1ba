/*
 * Four threads leave a barrier together, each asks for the same four firmware images and one
 * bitstream, and the main thread then compares the pointers and counts they saw. Equal pointers
 * mean that every thread got the same array, not merely equal text. Each thread writes only its
 * own slot of the result vectors and the main thread reads them after the joins, so the results
 * need no lock.
 */
#include "support/Watchdog.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

// The devices manager's polling thread and a blank board's programming may ask for the same image first at once: one
// split, the same lines for all.
TEST(FirmwareImagesConcurrencyTest, FirstRequestsFromManyThreadsShareOneSplit) {
    TestSupport::Watchdog watchdog;
    constexpr int kThreads = 4;
    const DeviceType types[] = {DeviceType::Vantix, DeviceType::Vantix8, DeviceType::VantixPro16,
                                DeviceType::UnprogrammedFx3};
    // Holds the threads until all four have started; otherwise the first could finish its requests
    // before the next began.
    std::barrier start(kThreads);
    std::vector<std::vector<const std::string*>> seen(kThreads);
    std::vector<std::vector<U32>> counts(kThreads);
    std::vector<const U8*> bitstreams(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (const DeviceType type : types) {
                const std::string* lines = nullptr;
                U32 count = 0;
                GetHexFileLines(type, &lines, &count);
                seen[t].push_back(lines);
                counts[t].push_back(count);
            }
            bitstreams[t] = Vantix16HighVoltageBitstream().mData;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(counts[t], counts[0]);
        EXPECT_EQ(bitstreams[t], bitstreams[0]);
    }
}

} // namespace
