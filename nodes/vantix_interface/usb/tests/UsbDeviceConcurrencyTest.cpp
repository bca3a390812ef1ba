#include "support/Watchdog.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/usb/DeviceResponsiveness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace {

// Model threads exchange commands with one device at once while it reseeds: the I/O lock keeps each transfer and its
// seed step together, so host and device step the seed in the same order and no packet garbles.
TEST(UsbDeviceConcurrencyTest, ConcurrentExchangesKeepHostAndDeviceSeedsInStep) {
    TestSupport::Watchdog watchdog;
    for (const DeviceType type : {DeviceType::Vantix8, DeviceType::VantixPro16, DeviceType::Vantix16}) {
        FakeUsbDevice device(type);
        device.WithState([](FakeDeviceState& state) { state.mControllerByte = 0x3C; });
        const UsbEndpoint out(0x01, 512);
        const UsbEndpoint in(0x81, 512);
        constexpr int kThreads = 4;
        constexpr int kRounds = 150;
        std::barrier start(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    if (t == 0 && round % 10 == 0) {
                        // Reseeds on the rolling-seed models. Its answer may be taken by another thread's read.
                        ProbeDevice(&device, out, in);
                        continue;
                    }
                    // A command and its reply are two transfers; another thread's pair may fall between them, so
                    // each reply is one of the answers this device gives, never garbage.
                    const U8 command = 0x82;
                    try {
                        device.Write(out, &command, 1, false, nullptr);
                        U8 reply = 0;
                        device.Read(in, &reply, 1, nullptr);
                        if (reply != 0x3C && reply != 0xC3) {
                            failures.fetch_add(1);
                        }
                    } catch (const std::exception&) {
                        // Another thread's read took this reply first and left none for this one: a timeout.
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
        EXPECT_TRUE(device.UnknownCommands().empty());
    }
}

} // namespace
