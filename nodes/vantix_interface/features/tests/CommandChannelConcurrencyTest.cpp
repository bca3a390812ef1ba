/*
 * Runs four threads against one fake device, first a plain and then a professional model, and
 * checks that replies do not cross between them. Each thread reads a register and an EEPROM byte
 * whose values are unique to it, so a swapped reply shows up as a wrong value. The register and
 * EEPROM commands go through two feature objects, so the lock must be shared through the device
 * they have in common. After the joins, the seeds must agree and the reply queue must be empty.
 */
#include "support/Watchdog.h"
#include "vantix_interface/features/Fx3DeviceFeatures.h"
#include "vantix_interface/features/ProFpgaDeviceFeatures.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Threads that command one device at once (a model's stream thread and its caller) each get their own reply: the
// command lock keeps every command together with its reply, so no thread reads the answer to another's command.
TEST(CommandChannelConcurrencyTest, EveryCommandGetsItsOwnReplyWhileOtherThreadsCommandTheDevice) {
    TestSupport::Watchdog watchdog;
    for (const DeviceType type : {DeviceType::Vantix16, DeviceType::VantixPro8}) {
        auto device = std::make_shared<FakeUsbDevice>(type);
        const UsbEndpoint out(0x01, 512);
        const UsbEndpoint in(0x81, 512);
        std::unique_ptr<FpgaDeviceFeatures> fpgaFeatures =
            IsFx3DeviceType(type) ? std::make_unique<ProFpgaDeviceFeatures>(device, out, in)
                                  : std::make_unique<FpgaDeviceFeatures>(device, out, in);
        FpgaDeviceFeatures& fpga = *fpgaFeatures;
        std::unique_ptr<Fx2DeviceFeatures> controller = IsFx3DeviceType(type)
                                                            ? std::make_unique<Fx3DeviceFeatures>(device, out, in)
                                                            : std::make_unique<Fx2DeviceFeatures>(device, out, in);
        constexpr int kThreads = 4;
        constexpr int kRounds = 200;
        device->WithState([](FakeDeviceState& state) {
            for (int t = 0; t < kThreads; ++t) {
                // Thread 2, for example, expects 0x12 from register 2 and 0x22 from EEPROM address
                // 32.
                state.mRegisters[t] = static_cast<U8>(0x10 + t);
                state.mEeprom[16 * t] = static_cast<U8>(0x20 + t);
            }
        });
        // Releases the threads together; otherwise the first could be done before the last is
        // created, and nothing would overlap.
        std::barrier start(kThreads);
        std::atomic<int> wrongReplies{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    try {
                        if (round % 2 == 0) {
                            if (fpga.ReadRegister(static_cast<U8>(t)) != 0x10 + t) {
                                wrongReplies.fetch_add(1);
                            }
                        } else {
                            U8 byte = 0;
                            controller->ReadEeprom(static_cast<U16>(16 * t), &byte, 1);
                            if (byte != 0x20 + t) {
                                wrongReplies.fetch_add(1);
                            }
                        }
                        // Ten writes per thread, to registers 100 to 103, which no thread reads.
                        // On the professional model they mix acknowledgements of 0 in among the
                        // replies, and a read that took one would count as wrong.
                        if (round % 20 == 0) {
                            fpga.WriteRegister(static_cast<U8>(100 + t), static_cast<U8>(round));
                        }
                    } catch (const std::exception&) {
                        // An exception leaving a thread's function would end the process, so it is
                        // counted here and checked after the joins.
                        failures.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(wrongReplies.load(), 0);
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(device->HostSeed(), device->DeviceSeed());
        EXPECT_TRUE(device->WithState([](FakeDeviceState& state) { return state.mReplies.empty(); }));
    }
}

} // namespace
