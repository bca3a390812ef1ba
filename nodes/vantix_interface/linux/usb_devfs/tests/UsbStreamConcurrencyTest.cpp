// A stream and commands on one handle from two threads, with no lock of the caller's between them: each reaps the
// other's completions and parks them, and neither loses one.

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDevHandle.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/StandaloneUsbDevice.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace {

using namespace UsbDevfsTesting;

constexpr uint8_t kStreamIn = 0x82;
constexpr int kTransferSize = 20000; // two URBs
constexpr int kPolls = 300;
constexpr int kCommands = 300;

struct Ordinals {
    std::vector<uint64_t> first;

    static void Collect(unsigned char* buffer, uint32_t, void* user) {
        uint64_t ordinal = 0;
        std::memcpy(&ordinal, buffer, sizeof(ordinal));
        static_cast<Ordinals*>(user)->first.push_back(ordinal);
        std::free(buffer);
    }
};

class UsbStreamConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        UsbDevfsState::Reset();
        mDevice.SetInData(kStreamIn, [](std::span<unsigned char> data, uint64_t ordinal) {
            std::memcpy(data.data(), &ordinal, std::min(sizeof(ordinal), data.size()));
        });
        mHandle = mRecord.Open();
        ASSERT_NE(mHandle, nullptr);
    }

    void TearDown() override { usb_close(mHandle); }

    // Sends commands until told to stop; returns how many did not complete whole.
    int SendCommands(std::latch& start, const std::atomic<bool>& stop) {
        start.arrive_and_wait();
        int failures = 0;
        char reply[16];
        for (int command = 0; command < kCommands || !stop.load(); ++command) {
            const char bytes[5] = {1, 2, 3, 4, static_cast<char>(command)};
            failures += usb_bulk_write(mHandle, 0x01, bytes, sizeof(bytes), 2000) == 5 ? 0 : 1;
            failures += usb_bulk_read(mHandle, 0x01, reply, sizeof(reply), 2000) == sizeof(reply) ? 0 : 1;
        }
        return failures;
    }

    // Polls the stream, then cleans it up while the commands go on.
    void Stream(std::latch& start, std::atomic<bool>& stop, std::vector<int>& results) {
        usb_stream* stream = nullptr;
        results.push_back(
            usb_setup_stream_read(mHandle, kStreamIn, kTransferSize, 5000, &stream, Ordinals::Collect, &mOrdinals));
        start.arrive_and_wait();
        for (int poll = 0; poll < kPolls && results.back() == 0; ++poll) {
            results.push_back(usb_poll_stream_read(stream));
        }
        usb_cleanup_stream(stream);
        stop = true;
    }

    void ExpectDeliveredInOrder() {
        ASSERT_EQ(mOrdinals.first.size(), static_cast<size_t>(kPolls));
        for (size_t transfer = 0; transfer < mOrdinals.first.size(); ++transfer) {
            ASSERT_EQ(mOrdinals.first[transfer], transfer * 2) << transfer;
        }
    }

    TestSupport::LockedStdoutCapture mQuiet;
    ScriptedUsbBackend mBackend;
    ScriptedUsbDevice& mDevice = mBackend.AddDevice("001", "004");
    StandaloneUsbDevice mRecord{"001", "004"};
    usb_dev_handle* mHandle = nullptr;
    Ordinals mOrdinals;
};

TEST_F(UsbStreamConcurrencyTest, StreamAndCommandsOnOneHandleEachGetTheirOwnCompletions) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "stream and commands");
    std::latch start(2);
    std::atomic<bool> stop{false};
    std::vector<int> results;
    int commandFailures = -1;
    std::thread commands([&] { commandFailures = SendCommands(start, stop); });
    Stream(start, stop, results);
    commands.join();

    EXPECT_EQ(commandFailures, 0);
    EXPECT_EQ(results, std::vector<int>(kPolls + 1, 0));
    ExpectDeliveredInOrder();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
    // The clean-up took back every URB of the stream, also those a command reaped while it was waiting for them.
    EXPECT_EQ(mHandle->completions.OrphanCount(), 0u);
}

TEST_F(UsbStreamConcurrencyTest, LateCompletionsReachTheirOwnersWhoeverReapsThem) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "late completions");
    mDevice.HoldCompletions(kStreamIn);
    std::latch start(3);
    std::atomic<bool> stop{false};
    std::vector<int> results;
    int commandFailures = -1;
    std::thread commands([&] { commandFailures = SendCommands(start, stop); });
    // The device completes the stream's URBs one at a time, whenever this thread gets to it.
    std::thread device([&] {
        start.arrive_and_wait();
        while (!stop.load()) {
            mDevice.Release(kStreamIn, 1);
            std::this_thread::yield();
        }
    });
    Stream(start, stop, results);
    commands.join();
    device.join();

    EXPECT_EQ(commandFailures, 0);
    EXPECT_EQ(results, std::vector<int>(kPolls + 1, 0));
    ExpectDeliveredInOrder();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
    // The clean-up took back every URB of the stream, also those a command reaped while it was waiting for them.
    EXPECT_EQ(mHandle->completions.OrphanCount(), 0u);
}

} // namespace
