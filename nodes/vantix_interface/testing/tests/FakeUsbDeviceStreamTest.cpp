/*
 * Runs the emulated device's streams from start to join and checks what reaches their owner. A
 * scripted source decides, by transfer index, whether to deliver, hold or fail; the stream then
 * calls the owner's data, spooled and stopped functions, which a recorder turns into an ordered
 * list of strings. Tests that stop a stream first wait on a latch the source releases, so the stop
 * comes at a known point. Results are compared after JoinStreamThreads, and a watchdog covers each
 * test.
 */
#include "support/Watchdog.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;

// Bit 7 of a USB endpoint address gives the direction: 0x82 is endpoint 2 towards the host, 0x06
// is endpoint 6 towards the device.
const UsbEndpoint kStreamIn(0x82, 512);
const UsbEndpoint kStreamOut(0x06, 512);

// What one stream handed to its owner, in order: "spooled", "data <size>", "stopped", "end <code>".
class StreamRecorder {
public:
    // The returned function keeps a pointer to this recorder, so the stream must be joined before
    // the recorder is destroyed.
    UsbDevice::StreamDataFunction Data() {
        return [this](U8* buffer, U32 size, VantixExceptionType code) {
            std::lock_guard lock(mMutex);
            // A null buffer marks the end of the stream and carries the reason. It is recorded as
            // a number so that combined codes stay readable.
            if (buffer == nullptr) {
                mEvents.push_back("end " + std::to_string(static_cast<U32>(code)));
                return;
            }
            EXPECT_EQ(code, VantixExceptionType::NoError);
            mEvents.push_back("data " + std::to_string(size));
            mBytes.insert(mBytes.end(), buffer, buffer + size);
            std::free(buffer); // the receiver owns every stream buffer
        };
    }
    UsbDevice::StreamEventFunction Event(std::string name) {
        return [this, name] {
            std::lock_guard lock(mMutex);
            mEvents.push_back(name);
        };
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    std::vector<U8> Bytes() const {
        std::lock_guard lock(mMutex);
        return mBytes;
    }

private:
    mutable std::mutex mMutex; // guards mEvents and mBytes; a leaf lock
    std::vector<std::string> mEvents;
    std::vector<U8> mBytes;
};

// A source that delivers `count` transfers of `fill`, then does `then`.
FakeStreamSource Deliver(U64 count, FakeStreamAction then, std::latch* delivered = nullptr) {
    // Indices below `count` are delivered and later ones return `then`. With a count of 3, indices
    // 0 to 2 deliver and index 3 releases the latch.
    return [count, then, delivered](U64 index, U8* buffer, U32 size) {
        if (index >= count) {
            // Testing for equality counts the latch down once per stream even if the source is
            // asked again; taking a latch below zero is undefined.
            if (delivered != nullptr && index == count) {
                delivered->count_down();
            }
            return then;
        }
        // Each byte holds its transfer's index, which lets a test check order from the contents. A
        // null buffer is left unfilled, yet the call still counts as a transfer.
        for (U32 i = 0; buffer != nullptr && i < size; ++i) {
            buffer[i] = static_cast<U8>(index);
        }
        return FakeStreamAction::Deliver;
    };
}

TEST(FakeUsbDeviceStreamTest, AnInStreamSpoolsDeliversAndStopsOnRequest) {
    TestSupport::Watchdog watchdog;
    FakeUsbDevice device(DeviceType::Vantix8);
    std::latch delivered(1);
    device.SetStreamSource(Deliver(3, FakeStreamAction::HoldUntilStopped, &delivered));
    StreamRecorder recorder;
    device.StartStream(kStreamIn, 512, recorder.Data(), recorder.Event("spooled"), recorder.Event("stopped"));
    EXPECT_TRUE(device.IsStreamInProgress());
    // Without this wait the stop could arrive before all three transfers had been asked for, and
    // the expected list would vary from run to run.
    delivered.wait();
    EXPECT_TRUE(device.StopStream());
    device.JoinStreamThreads();
    EXPECT_FALSE(device.IsStreamInProgress());
    // A requested stop with a successful clean-up ends with "stopped" and no "end" entry.
    EXPECT_THAT(recorder.Events(), ElementsAre("spooled", "data 512", "data 512", "data 512", "stopped"));
    const std::vector<U8> bytes = recorder.Bytes();
    // Three transfers of 512 bytes make 1536; the first byte comes from transfer 0 and the last
    // from transfer 2.
    ASSERT_EQ(bytes.size(), 1536u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1535], 2);
    EXPECT_EQ(device.StreamsStarted(), 1u);
}

TEST(FakeUsbDeviceStreamTest, AStreamThatEndsByItselfReportsWhy) {
    TestSupport::Watchdog watchdog;
    // A failed clean-up adds 16 to the code of the first failure: 4 becomes 20 and 1 becomes 17.
    // "stopped" is expected only where the spooled function succeeded, so a stream that never got
    // going reports its end alone.
    const struct {
        const char* mName;
        FakeStreamFaults mFaults;
        bool mSpooledFails;
        FakeStreamAction mEnd;
        std::vector<std::string> mEvents;
    } cases[] = {
        {"queue set-up fails", {true, false}, false, FakeStreamAction::EndWithError, {"end 2"}},
        {"start command fails", {false, false}, true, FakeStreamAction::EndWithError, {"end 4"}},
        {"start command and clean-up fail", {false, true}, true, FakeStreamAction::EndWithError, {"end 20"}},
        {"transfer fails",
         {false, false},
         false,
         FakeStreamAction::EndWithError,
         {"spooled", "data 512", "stopped", "end 1"}},
        {"transfer and clean-up fail",
         {false, true},
         false,
         FakeStreamAction::EndWithError,
         {"spooled", "data 512", "stopped", "end 17"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        FakeUsbDevice device(DeviceType::Vantix4);
        device.SetStreamSource(Deliver(1, c.mEnd));
        device.SetStreamFaults(c.mFaults);
        StreamRecorder recorder;
        UsbDevice::StreamEventFunction spooled = recorder.Event("spooled");
        if (c.mSpooledFails) {
            // Throws in place of recording, which is why these cases expect no "spooled" entry.
            spooled = [] { throw RecoverableException("start command"); };
        }
        device.StartStream(kStreamIn, 512, recorder.Data(), spooled, recorder.Event("stopped"));
        // No StopStream is needed, since the source or the fault ends the stream; the join waits
        // for the last report.
        device.JoinStreamThreads();
        EXPECT_FALSE(device.IsStreamInProgress());
        EXPECT_EQ(recorder.Events(), c.mEvents);
    }
}

TEST(FakeUsbDeviceStreamTest, ARequestedStopWithAFailedCleanUpReportsOnlyThat) {
    TestSupport::Watchdog watchdog;
    FakeUsbDevice device(DeviceType::Vantix);
    std::latch delivered(1);
    // With a count of 0 the very first request releases the latch and holds, so no data event can
    // occur.
    device.SetStreamSource(Deliver(0, FakeStreamAction::HoldUntilStopped, &delivered));
    device.SetStreamFaults({false, true});
    StreamRecorder recorder;
    device.StartStream(kStreamIn, 64, recorder.Data(), nullptr, [] { throw RecoverableException("stop command"); });
    delivered.wait();
    device.StopStream();
    device.JoinStreamThreads();
    // 16 is the clean-up failure alone: the exception thrown by the stopped function adds nothing
    // to the code.
    EXPECT_THAT(recorder.Events(), ElementsAre("end 16"));
}

TEST(FakeUsbDeviceStreamTest, AnOutStreamSendsWhatTheOwnerFills) {
    TestSupport::Watchdog watchdog;
    FakeUsbDevice device(DeviceType::Vantix);
    std::latch delivered(1);
    device.SetStreamSource(Deliver(2, FakeStreamAction::HoldUntilStopped, &delivered));
    U8 next = 0;
    device.StartStream(
        kStreamOut, 4,
        [&next](U8* buffer, U32 size, VantixExceptionType code) {
            ASSERT_NE(buffer, nullptr) << static_cast<U32>(code);
            for (U32 i = 0; i < size; ++i) {
                buffer[i] = next++;
            }
        },
        nullptr, nullptr);
    delivered.wait();
    device.StopStream();
    device.JoinStreamThreads();
    // Two transfers of 4 bytes carry the running counter, 0 to 3 and then 4 to 7.
    EXPECT_THAT(device.StreamOutData(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

// Captures start and stop while model threads exchange commands: streams never touch the seed or the I/O lock, each
// capture ends before the next starts, and every buffer reaches its owner.
TEST(FakeUsbDeviceStreamTest, CapturesStartAndStopWhileCommandsRun) {
    TestSupport::Watchdog watchdog;
    FakeUsbDevice device(DeviceType::VantixPro8);
    std::atomic<bool> commandsDone{false};
    std::thread commands([&] {
        const UsbEndpoint out(0x01, 1024);
        const UsbEndpoint in(0x81, 1024);
        // The flag is checked only between exchanges, so the thread never leaves a command with
        // its reply unread.
        while (!commandsDone.load()) {
            const U8 command = 0x82;
            device.Write(out, &command, 1, false, nullptr);
            U8 reply = 0;
            device.Read(in, &reply, 1, nullptr);
        }
    });

    for (int capture = 0; capture < 40; ++capture) {
        // The latch and the counter belong to one capture. The stream's functions refer to both,
        // so the join below must come before the end of this loop body.
        std::latch running(1);
        std::atomic<U64> buffers{0};
        device.SetStreamSource([&running](U64 index, U8*, U32) {
            if (index == 2) {
                running.count_down();
            }
            return FakeStreamAction::Deliver;
        });
        device.StartStream(
            UsbEndpoint(0x82, 1024), 1024,
            [&buffers](U8* buffer, U32, VantixExceptionType) {
                std::free(buffer);
                buffers.fetch_add(1);
            },
            nullptr, nullptr);
        running.wait();
        device.StopStream();
        device.JoinStreamThreads();
        // Index 2 is requested after indices 0 and 1, so at least two buffers have been handed
        // over by the end.
        EXPECT_GE(buffers.load(), 2u);
        EXPECT_FALSE(device.IsStreamInProgress());
    }
    commandsDone.store(true);
    commands.join();
    // Compared after the command thread has ended; while it runs, the two seeds could be read at
    // different moments of an exchange.
    EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
    EXPECT_EQ(device.StreamsStarted(), 40u);
}

} // namespace
