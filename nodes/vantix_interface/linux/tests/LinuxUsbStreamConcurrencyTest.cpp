// Streams started, stopped and joined over and over on one device while another thread exchanges commands with it:
// the polls and the commands take turns on the device file, the start and stop commands go out from the stream
// thread, and stops asked for from other threads are never lost.

#include "vantix_interface/linux/LinuxUsbDevice.h"
#include "vantix_interface/linux/testing/EmulatedUsbInstrument.h"
#include "vantix_interface/linux/testing/FakeUsbDeviceTree.h"
#include "vantix_interface/linux/tests/LinuxUsbTestDevice.h"
#include "vantix_interface/testing/EmulatedBoardsAccepted.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace UsbDevfsTesting;
using namespace LinuxUsbTesting;

constexpr U32 kTwoUrbTransferSize = 20000;
constexpr int kRounds = 40;

// One stream's deliveries: the count, whether the bytes ran on without a gap, and its end code.
struct StreamLog {
    std::mutex mutex; // guards everything below; a leaf lock
    size_t transfers = 0;
    bool continuous = true;
    int last = -1;
    std::vector<VantixExceptionType> errors;
};

class LinuxUsbStreamConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        mScripted = &mTree.Plug(
            kBus, kDevnum,
            CaptureDeviceDescriptors(0x21A9, 0x1003, FakeUsbDevice::DefaultEndpoints(DeviceType::Vantix4, 512)));
        mInstrument = std::make_unique<EmulatedUsbInstrument>(*mScripted, DeviceType::Vantix4);
        mDevice = std::make_shared<LinuxUsbDevice>(nullptr, 0, mTree.Find(kBus, kDevnum), DeviceType::Vantix4);
    }

    void TearDown() override { mDevice.reset(); }

    // Starts a stream that sends the start and stop commands as a model does and logs into `log`.
    void StartStream(StreamLog& log) {
        mDevice->StartStream(
            kStreamIn, kTwoUrbTransferSize,
            [&log](U8* buffer, U32 size, VantixExceptionType code) {
                std::lock_guard lock(log.mutex);
                if (code != VantixExceptionType::NoError) {
                    log.errors.push_back(code);
                    return;
                }
                for (U32 i = 0; i < size; ++i) {
                    if (log.last >= 0 && buffer[i] != static_cast<U8>(log.last + 1)) {
                        log.continuous = false;
                    }
                    log.last = buffer[i];
                }
                ++log.transfers;
                std::free(buffer);
            },
            [this] { SendCommand(0x01); }, [this] { SendCommand(0x02); });
    }

    void SendCommand(U8 command) {
        const auto channel = mDevice->LockCommandChannel();
        mDevice->Write(kCommandOut, &command, 1, false, "stream command");
    }

    // A command with its reply; false when the reply did not arrive intact.
    bool Exchange() {
        const U8 command = 0x82;
        U8 reply = 0;
        const auto channel = mDevice->LockCommandChannel();
        mDevice->Write(kCommandOut, &command, 1, false, "controller byte");
        mDevice->Read(kCommandIn, &reply, 1, "controller byte");
        return reply == 0x5C;
    }

    TestSupport::Watchdog mWatchdog{std::chrono::seconds(240)};
    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    TestSupport::LockedStdoutCapture mCapture;
    FakeUsbDeviceTree mTree;
    ScriptedUsbDevice* mScripted = nullptr;
    std::unique_ptr<EmulatedUsbInstrument> mInstrument;
    std::shared_ptr<LinuxUsbDevice> mDevice;
};

TEST_F(LinuxUsbStreamConcurrencyTest, StreamsComeAndGoWhileCommandsRunBesideThem) {
    std::atomic<bool> done{false};
    std::atomic<int> exchanges{0};
    std::atomic<int> badReplies{0};
    std::latch started(2);
    std::thread commander([&] {
        started.arrive_and_wait();
        while (!done.load()) {
            badReplies += Exchange() ? 0 : 1;
            ++exchanges;
        }
    });

    started.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        StreamLog log;
        StartStream(log);
        // Let some transfers through, or stop at once, in turn.
        while (round % 3 != 0) {
            std::lock_guard lock(log.mutex);
            if (log.transfers >= 3) {
                break;
            }
        }
        mDevice->StopStream();
        mDevice->JoinStreamThreads();
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.continuous) << round;
        EXPECT_TRUE(log.errors.empty()) << round;
    }
    done.store(true);
    commander.join();

    EXPECT_EQ(badReplies.load(), 0);
    EXPECT_GT(exchanges.load(), 0);
    const std::vector<FakeCommand> commands = mInstrument->Firmware().CommandLog();
    size_t starts = 0;
    size_t stops = 0;
    for (const FakeCommand& command : commands) {
        starts += command.mBytes == std::vector<U8>{0x01} ? 1 : 0;
        stops += command.mBytes == std::vector<U8>{0x02} ? 1 : 0;
    }
    EXPECT_EQ(starts, static_cast<size_t>(kRounds));
    EXPECT_EQ(stops, static_cast<size_t>(kRounds));
    EXPECT_TRUE(mInstrument->Firmware().UnknownCommands().empty());
}

// The stream's clean-up waits for cancelled transfers that the device has not given back; a command sent meanwhile is
// answered at once. Here the transfers come back only after the command: a clean-up that held the device's I/O lock
// would keep the command waiting until it gave up on them and left them with the kernel.
TEST_F(LinuxUsbStreamConcurrencyTest, ACommandIsAnsweredWhileTheCleanUpWaitsForCancelledTransfers) {
    const uint8_t stream = kStreamIn.GetAddress();
    mScripted->HoldCompletions(stream);
    mScripted->KeepDiscarded(stream);
    StreamLog log;
    StartStream(log);
    mDevice->StopStream();
    // One transfer comes in; the stop then ends the stream and its clean-up cancels the ten still queued.
    for (int released = 0; released < 2;) {
        released += mScripted->Release(stream, 2 - released);
        std::this_thread::yield();
    }
    while (mScripted->Discards() < 20) {
        std::this_thread::yield();
    }

    EXPECT_TRUE(Exchange());
    EXPECT_EQ(mCapture.Occurrences("cleanup stream discarded"), 0u) << "the command waited for the clean-up";
    EXPECT_EQ(mScripted->Release(stream, 20), 20);
    mDevice->JoinStreamThreads();

    EXPECT_EQ(mCapture.Occurrences("cleanup stream discarded 20 URBs. 0 URBs never queued\n"), 1u);
    EXPECT_EQ(mCapture.Occurrences("cleanup stream left"), 0u);
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.transfers, 1u);
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LinuxUsbStreamConcurrencyTest, AStopFromAnotherThreadRacingTheStartEndsTheStream) {
    std::barrier sync(2);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        for (;;) {
            sync.arrive_and_wait(); // a stream is starting
            if (done.load()) {
                return;
            }
            mDevice->StopStream();
            sync.arrive_and_wait(); // stop asked for
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        StreamLog log;
        StartStream(log);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        mDevice->JoinStreamThreads();
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.errors.empty()) << round;
        EXPECT_FALSE(mDevice->IsStreamInProgress());
    }
    done.store(true);
    sync.arrive_and_wait();
    stopper.join();
}

} // namespace
