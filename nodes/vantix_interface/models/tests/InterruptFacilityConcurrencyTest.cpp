/*
 * Exercises the interrupt flag of a device from several threads: one thread calls Interrupt while
 * others sit in InterruptibleSleepUntil or poll CheckInterrupted, and both calls answer with
 * ThreadInterrupted. The flag stays raised until ClearStopFlags, so it is lowered before the
 * threads of a round or test start. A watchdog bounds each test, because a lost wake-up would show
 * as a hang and not as a wrong value.
 */
#include "support/Watchdog.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace {

// A device without streams, whose overrides do just enough to make the base class's sleep and
// interrupt calls usable.
class SimulatedDevice : public VantixAnalyzerDevice {
public:
    SimulatedDevice() : VantixAnalyzerDevice(DeviceId(5, DeviceType::Vantix4)) {}
    U32 GetInterfaceSpeed() override { return 1; }
    U32 GetLedType() override { return 0; }
    DeviceSettings GetDeviceSettings() override { return DeviceSettings(DeviceType::Vantix4, mDeviceId, true); }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    void JoinStreamThreads() override {}
};

// Sleepers with a deadline far away all wake at once when another thread interrupts, however the interrupt falls
// against their going to sleep.
TEST(InterruptFacilityConcurrencyTest, InterruptWakesEverySleeperAtOnce) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60));
    SimulatedDevice device;
    for (int round = 0; round < 50; ++round) {
        device.ClearStopFlags();
        constexpr int kSleepers = 4;
        // Four sleepers plus the test thread make five arrivals, so Interrupt races with threads
        // that are still on their way into the sleep.
        std::latch started(kSleepers + 1);
        std::atomic<int> interrupted{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < kSleepers; ++i) {
            sleepers.emplace_back([&] {
                started.arrive_and_wait();
                try {
                    // An hour outlasts the 60-second watchdog, so a sleeper that misses the
                    // interrupt cannot pass by running out its deadline.
                    device.InterruptibleSleepUntil(std::chrono::system_clock::now() + std::chrono::hours(1));
                } catch (const VantixAnalyzerDevice::ThreadInterrupted&) {
                    interrupted.fetch_add(1);
                }
            });
        }
        started.arrive_and_wait();
        device.Interrupt();
        for (std::thread& sleeper : sleepers) {
            sleeper.join();
        }
        EXPECT_EQ(interrupted.load(), kSleepers);
        EXPECT_THROW(device.CheckInterrupted(), VantixAnalyzerDevice::ThreadInterrupted);
    }
}

// A worker that checks the flag between short sleeps ends after an interrupt from another thread and not before.
TEST(InterruptFacilityConcurrencyTest, AWorkerRunsUntilInterrupted) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60));
    SimulatedDevice device;
    device.ClearStopFlags();
    std::latch working(1);
    std::atomic<int> rounds{0};
    std::thread worker([&] {
        try {
            while (true) {
                device.CheckInterrupted();
                // fetch_add returns the old value, so this holds once, on the eleventh pass; a
                // latch of one must not be counted down twice.
                if (rounds.fetch_add(1) == 10) {
                    working.count_down();
                }
                device.InterruptibleSleepUntil(std::chrono::system_clock::now() + std::chrono::microseconds(100));
            }
        } catch (const VantixAnalyzerDevice::ThreadInterrupted&) {
        }
    });
    working.wait();
    device.Interrupt();
    worker.join();
    EXPECT_GT(rounds.load(), 10);
}

} // namespace
