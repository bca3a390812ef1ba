/*
 * Runs one stream at a time on a LinuxUsbDevice over a scripted USB device and checks what the
 * caller gets to see: the order of the spooled, data, stopped and error calls, the bytes, the log
 * lines, and that no URB is left with the kernel. StreamProbe supplies the stream's functions and
 * records their calls, which come from the stream thread, under its own mutex. A test scripts
 * faults and hooks before the start, lets the stream stop or fail, joins its thread and then
 * compares the records. The misuse test runs in a child process, because the assertion it provokes
 * ends the process.
 */
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/linux/LinuxUsbDevice.h"
#include "vantix_interface/linux/testing/FakeUsbDeviceTree.h"
#include "vantix_interface/linux/tests/LinuxUsbTestDevice.h"
#include "vantix_interface/testing/EmulatedBoardsAccepted.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include "support/ChildProcess.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace UsbDevfsTesting;
using namespace LinuxUsbTesting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Bytes = std::vector<U8>;

// The direction bit 0x80 of the address is clear, so this is an OUT endpoint and Start() passes
// Fill() rather than Data().
const UsbEndpoint kStreamOut(0x06, 512);
// A transfer of this size goes out as one URB, so the URB positions in the fault scripts below are
// also transfer positions. With ten transfers queued at the start, positions 0 to 9 are the first
// round and position 10 is the first slot queued again.
constexpr U32 kTransferSize = 4096;

// What a stream's functions saw, in order: "spooled", "stopped", "error <code>", and "data" for each run of
// transfers. Each buffer is copied and freed. Hooks run on the stream thread after a transfer is recorded.
class StreamProbe {
public:
    // For read streams. The function owns the buffer of a good transfer and must free it; an error
    // call brings a null buffer and size 0. The lambda holds `this`, so the probe has to outlive
    // the stream thread.
    UsbDevice::StreamDataFunction Data() {
        return [this](U8* buffer, U32 size, VantixExceptionType code) {
            if (code != VantixExceptionType::NoError) {
                EXPECT_EQ(buffer, nullptr);
                EXPECT_EQ(size, 0u);
                Record("error " + std::to_string(static_cast<U32>(code)));
                return;
            }
            size_t index = 0;
            {
                // The lock ends with this block, before the hook runs: a hook may stop the stream,
                // throw, or take its time without holding up a test thread that reads the records.
                std::lock_guard lock(mMutex);
                mTransfers.emplace_back(buffer, buffer + size);
                index = mTransfers.size() - 1;
                // Transfers in a row collapse into one "data", so the expected event list does not
                // depend on how many arrive before a stop takes effect: 3 or 30 transfers both
                // read "spooled", "data", "stopped".
                if (mEvents.empty() || mEvents.back() != "data") {
                    mEvents.push_back("data");
                }
            }
            std::free(buffer);
            mChanged.notify_all();
            // Last on purpose: when the hook throws, the transfer is already recorded and its
            // buffer freed. The index counts from 0, so a hook that acts on index 2 acts on the
            // third transfer.
            if (mOnTransfer) {
                mOnTransfer(index);
            }
        };
    }

    // For write streams. It fills the caller's buffer in place and does not free it. Nothing goes
    // into mTransfers, so WaitForTransfers() is no use here and the tests watch the device's
    // submission count instead.
    UsbDevice::StreamDataFunction Fill() {
        return [this](U8* buffer, U32 size, VantixExceptionType code) {
            if (code != VantixExceptionType::NoError) {
                Record("error " + std::to_string(static_cast<U32>(code)));
                return;
            }
            std::lock_guard lock(mMutex);
            for (U32 i = 0; i < size; ++i) {
                // The counter runs on across transfers, so the bytes sent are the low 8 bits of
                // their offset in the whole stream: byte 256 is 0 again, and byte 4097, the second
                // of the second transfer, is 1.
                buffer[i] = static_cast<U8>(mFilled++);
            }
            if (mEvents.empty() || mEvents.back() != "data") {
                mEvents.push_back("data");
            }
        };
    }

    // The event is recorded before the throw, so a failing start command still shows as "spooled".
    UsbDevice::StreamEventFunction Spooled() {
        return [this] {
            Record("spooled");
            if (mThrowOnSpool) {
                throw RecoverableException("start command failed");
            }
        };
    }

    // As with Spooled(), "stopped" is recorded even when the command then fails.
    UsbDevice::StreamEventFunction Stopped() {
        return [this] {
            Record("stopped");
            if (mThrowOnStop) {
                throw RecoverableException("stop command failed");
            }
        };
    }

    // Counts all transfers since the probe was made, not since the call. Returns false after 30
    // seconds, so a stalled stream fails the test instead of hanging it.
    bool WaitForTransfers(size_t count) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mTransfers.size() >= count; });
    }

    // Returns a copy, so the caller can compare it without the lock while the stream thread goes
    // on recording.
    std::vector<std::string> Events() const {
        std::lock_guard lock(mMutex);
        return mEvents;
    }

    std::vector<Bytes> Transfers() const {
        std::lock_guard lock(mMutex);
        return mTransfers;
    }

    // This hook and the two flags are read on the stream thread without the mutex, so set them
    // before the stream starts.
    std::function<void(size_t index)> mOnTransfer;
    bool mThrowOnSpool = false;
    bool mThrowOnStop = false;

private:
    // Unlocks before notifying, so a woken waiter does not run straight into a mutex that is still
    // held.
    void Record(std::string event) {
        {
            std::lock_guard lock(mMutex);
            mEvents.push_back(std::move(event));
        }
        mChanged.notify_all();
    }

    mutable std::mutex mMutex; // guards the records; a leaf lock
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    std::vector<Bytes> mTransfers;
    // Guarded by mMutex like the records, though it belongs to Fill() alone.
    U64 mFilled = 0;
};

// Every IN URB carries the next bytes of the pattern: each byte the low 8 bits of its offset in the stream.
void StreamPattern(ScriptedUsbDevice& device) {
    // The offset lives inside the lambda, so installing the pattern anew starts it at 0 again.
    // Offset 300, for example, gives byte 44.
    device.SetInData(kStreamIn.GetAddress(), [offset = U64{0}](std::span<unsigned char> data, uint64_t) mutable {
        for (unsigned char& byte : data) {
            byte = static_cast<unsigned char>(offset++);
        }
    });
}

// Plugs in one scripted device that sends the pattern and opens it for the test. Tests that need a
// fresh probe or a fresh device per round make their own and leave mProbe unused.
class LinuxUsbStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        mScripted = &mTree.Plug(
            kBus, kDevnum,
            CaptureDeviceDescriptors(0x21A9, 0x1003, FakeUsbDevice::DefaultEndpoints(DeviceType::Vantix4, 512)));
        StreamPattern(*mScripted);
        mDevice = std::make_unique<LinuxUsbDevice>(nullptr, 0, mTree.Find(kBus, kDevnum), DeviceType::Vantix4);
    }

    // The device goes first, while the probe and the scripted device its stream thread may still
    // be using exist.
    void TearDown() override { mDevice.reset(); }

    // The endpoint's direction picks the data function, since a read stream hands over buffers to
    // free and a write stream hands over buffers to fill.
    void Start(U32 transferSize = kTransferSize, const UsbEndpoint& endpoint = kStreamIn) {
        mDevice->StartStream(endpoint, transferSize, endpoint.IsIn() ? mProbe.Data() : mProbe.Fill(), mProbe.Spooled(),
                             mProbe.Stopped());
    }

    // Stops the stream once `count` transfers have arrived and waits for its thread.
    void StopAfter(size_t count) {
        // A failed ASSERT returns from this helper alone: the stream is then neither stopped nor
        // joined here, and the calling test carries on.
        ASSERT_TRUE(mProbe.WaitForTransfers(count));
        mDevice->StopStream();
        mDevice->JoinStreamThreads();
    }

    // How often the diagnostic line `message` was logged. The USB layer's own stream lines end without a line feed,
    // so a line may follow them on the same text line.
    size_t Logged(const std::string& message) const { return mCapture.Occurrences(message + " [ "); }

    // Declared first, so it is destroyed after the other members. It matters for the loops below
    // that wait on the scripted device without a deadline of their own.
    TestSupport::Watchdog mWatchdog{std::chrono::seconds(120)};
    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    TestSupport::LockedStdoutCapture mCapture;
    FakeUsbDeviceTree mTree;
    ScriptedUsbDevice* mScripted = nullptr;
    std::unique_ptr<LinuxUsbDevice> mDevice;
    // Declared last and so destroyed before the device would be; it is the reset in TearDown()
    // that lets the probe outlive the stream.
    StreamProbe mProbe;
};

// --- Running and stopping ------------------------------------------------------------------------------------------

TEST_F(LinuxUsbStreamTest, TransfersArriveWholeAndInOrderBetweenTheSpooledAndStoppedCalls) {
    // 16384 and 4096 are multiples of 256, so their transfers all start with byte 0. 20000 is not:
    // its second transfer starts with 20000 mod 256 = 32, so a lost or swapped transfer shows in
    // the bytes.
    for (const U32 size : {U32{16384}, U32{20000}, U32{4096}}) {
        SCOPED_TRACE(size);
        StreamProbe probe;
        mDevice->StartStream(kStreamIn, size, probe.Data(), probe.Spooled(), probe.Stopped());
        // Twelve is more than the ten transfers queued at the start, so at least two slots have
        // been queued again and delivered a second time.
        ASSERT_TRUE(probe.WaitForTransfers(12));
        EXPECT_TRUE(mDevice->IsStreamInProgress());
        EXPECT_TRUE(mDevice->StopStream());
        mDevice->JoinStreamThreads();

        EXPECT_FALSE(mDevice->IsStreamInProgress());
        EXPECT_THAT(probe.Events(), ElementsAre("spooled", "data", "stopped"));
        const std::vector<Bytes> transfers = probe.Transfers();
        for (size_t index = 0; index < transfers.size(); ++index) {
            ASSERT_EQ(transfers[index].size(), size);
            // Samples the transfer instead of comparing all of it. 997 shares no factor with 256,
            // so the samples fall on different pattern values.
            for (size_t offset = 0; offset < size; offset += 997) {
                // For index 1, size 20000 and offset 997 the stream offset is 20997, and its low 8
                // bits give 5.
                ASSERT_EQ(transfers[index][offset], static_cast<U8>(index * size + offset)) << index << " " << offset;
            }
        }
        // The clean-up cancelled what was still queued; nothing stays with the kernel.
        EXPECT_EQ(mScripted->HeldUrbs(), 0);
        // URBs queued but not delivered may have used up pattern bytes, so the pattern restarts at
        // 0 for the next size.
        StreamPattern(*mScripted);
    }
}

// The stop comes from the stream thread itself, which cannot wait for its own end; it asks for the
// stop, and the test thread does the joining. The transfer in hand still counts, hence three
// transfers for index 2.
TEST_F(LinuxUsbStreamTest, AStopFromTheDataFunctionEndsTheStreamAfterThatTransferWithoutAnError) {
    mProbe.mOnTransfer = [&](size_t index) {
        if (index == 2) {
            mDevice->StopStream();
        }
    };
    Start();
    mDevice->JoinStreamThreads();
    EXPECT_THAT(mProbe.Transfers(), SizeIs(3));
    EXPECT_THAT(mProbe.Events(), ElementsAre("spooled", "data", "stopped"));
    EXPECT_EQ(Logged("Successful transfers: 3"), 1u);
}

// The stop may come before the stream thread's first poll. The stream still starts, delivers at
// least one transfer and sends its stop command; the rounds repeat this to vary the timing between
// the two threads.
TEST_F(LinuxUsbStreamTest, AStopAskedForRightAfterTheStartIsNotLost) {
    for (int round = 0; round < 20; ++round) {
        StreamProbe probe;
        mDevice->StartStream(kStreamIn, kTransferSize, probe.Data(), probe.Spooled(), probe.Stopped());
        mDevice->StopStream();
        mDevice->JoinStreamThreads();
        EXPECT_THAT(probe.Events(), ElementsAre("spooled", "data", "stopped"));
    }
}

// With completions held back, the request to stop does not cut the running poll short. The poll
// runs into its timeout, which counts as a failure even though a stop was asked for, so "error 1"
// follows "stopped".
TEST_F(LinuxUsbStreamTest, AStopWhileTheDeviceSendsNothingEndsTheStreamAtTheTimeoutWithAnError) {
    mScripted->HoldCompletions(kStreamIn.GetAddress());
    Start();
    mDevice->StopStream();
    // The clock starts after the stream does, so part of the timeout may already have passed. Only
    // a lower bound is checked, which a slow machine cannot break.
    const auto start = std::chrono::steady_clock::now();
    mDevice->JoinStreamThreads();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_THAT(mProbe.Events(), ElementsAre("spooled", "stopped", "error 1"));
    EXPECT_EQ(Logged("read timeout"), 1u);
    EXPECT_EQ(Logged("Successful transfers: 0"), 1u);
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
}

// Index 1 throws, so two transfers are recorded but one is logged as successful: the poll whose
// data function threw does not count. A stop requested before the throw turns the same exception
// into a normal end.
TEST_F(LinuxUsbStreamTest, TheStreamEndsWithAnErrorWhenTheDataFunctionThrowsUnlessAStopWasAskedFor) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst);
        // The log is shared by both rounds, so it is cleared to let the counts below stand for one
        // stream.
        mCapture.Clear();
        StreamProbe probe;
        probe.mOnTransfer = [&](size_t index) {
            if (index == 1) {
                if (stopFirst) {
                    mDevice->StopStream();
                }
                throw RecoverableException("receiver failed");
            }
        };
        mDevice->StartStream(kStreamIn, kTransferSize, probe.Data(), probe.Spooled(), probe.Stopped());
        mDevice->JoinStreamThreads();
        if (stopFirst) {
            EXPECT_THAT(probe.Events(), ElementsAre("spooled", "data", "stopped"));
        } else {
            EXPECT_THAT(probe.Events(), ElementsAre("spooled", "data", "stopped", "error 1"));
        }
        EXPECT_EQ(Logged("Successful transfers: 1"), 1u);
        EXPECT_EQ(mScripted->HeldUrbs(), 0);
        StreamPattern(*mScripted);
    }
}

TEST_F(LinuxUsbStreamTest, AFailingStopCommandIsLoggedAndTheStreamEndsNormally) {
    // The failure shows in the log line alone: no error call follows "stopped".
    mProbe.mThrowOnStop = true;
    Start();
    StopAfter(2);
    EXPECT_THAT(mProbe.Events(), ElementsAre("spooled", "data", "stopped"));
    EXPECT_EQ(Logged("Failed to send the stop command to the device. the device might not be responding."), 1u);
    EXPECT_FALSE(mDevice->IsStreamInProgress());
}

// No probe is attached, so progress is read from the device's submission count. Ten submissions
// are the first round; reaching 40 therefore means that 30 transfers were delivered and their
// slots queued again.
TEST_F(LinuxUsbStreamTest, WithoutADataFunctionTheTransfersAreFreed) {
    mDevice->StartStream(kStreamIn, kTransferSize, nullptr, nullptr, nullptr);
    // Each delivered transfer queues its slot again.
    while (mScripted->Submitted(kStreamIn.GetAddress()) < 40) {
        std::this_thread::yield();
    }
    mDevice->StopStream();
    mDevice->JoinStreamThreads();
    EXPECT_FALSE(mDevice->IsStreamInProgress());
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
}

TEST_F(LinuxUsbStreamTest, ANewStreamMayStartOnceTheLastOneEnded) {
    Start();
    StopAfter(1);
    // Not joined: the next start waits for the finished thread itself.
    StreamProbe second;
    mDevice->StartStream(kStreamIn, kTransferSize, second.Data(), second.Spooled(), second.Stopped());
    ASSERT_TRUE(second.WaitForTransfers(3));
    mDevice->StopStream();
    mDevice->JoinStreamThreads();
    EXPECT_THAT(second.Events(), ElementsAre("spooled", "data", "stopped"));
    // The capture is not cleared in between, so this counts one summary line from each of the two
    // streams.
    EXPECT_EQ(mCapture.Occurrences("Successful transfers: "), 2u);
}

// No stop or join here: the destructor has to do both. The events are read right after the reset
// without waiting, so "stopped" must already be recorded by then. An empty claim list shows that
// the interfaces were released too.
TEST_F(LinuxUsbStreamTest, DestroyingTheDeviceEndsAStreamStillRunning) {
    Start();
    ASSERT_TRUE(mProbe.WaitForTransfers(2));
    mDevice.reset();
    EXPECT_THAT(mProbe.Events(), ElementsAre("spooled", "data", "stopped"));
    EXPECT_THAT(mScripted->Claimed(), IsEmpty());
}

// --- Failures ------------------------------------------------------------------------------------------------------

TEST_F(LinuxUsbStreamTest, ASetupFailureIsReportedOnceAsCodeTwoWithoutSpooledOrStoppedCalls) {
    struct Case {
        const char* name;
        U32 transferSize;
        std::function<void(ScriptedUsbDevice&, ScriptedUsbBackend&)> fault;
        // The number in the log line, not the code given to the data function, which is 2 for
        // every case. -12 is the negated ENOMEM.
        int code;
    };
    const Case cases[] = {
        {"the kernel refuses a URB", kTransferSize,
         [](ScriptedUsbDevice& device, ScriptedUsbBackend&) { device.FailSubmit(0x82, 3, ENOMEM); }, -12},
        {"a transfer size of zero", 0, [](ScriptedUsbDevice&, ScriptedUsbBackend&) {}, -1000},
        {"no memory for the stream", kTransferSize,
         [](ScriptedUsbDevice&, ScriptedUsbBackend& backend) { backend.FailAllocation(1); }, -1004},
        {"the kernel's usbfs memory is spent", kTransferSize,
         [](ScriptedUsbDevice&, ScriptedUsbBackend& backend) {
             // Room for three transfers at 4096 + 300 = 4396 bytes apiece, 13188 in all, so the
             // fourth of the ten does not fit.
             backend.SetUrbMemoryLimit(3 * (kTransferSize + 300), 300);
         },
         -12},
    };
    // All cases share one device, so each failed set-up must also leave it fit for the next start.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        mCapture.Clear();
        StreamProbe probe;
        test.fault(*mScripted, mTree.Backend());
        mDevice->StartStream(kStreamIn, test.transferSize, probe.Data(), probe.Spooled(), probe.Stopped());
        mDevice->JoinStreamThreads();
        // Set-up comes before the start command, so on failure there is no "spooled", and no
        // "stopped" for a device that was not told to start.
        EXPECT_THAT(probe.Events(), ElementsAre("error 2"));
        EXPECT_FALSE(mDevice->IsStreamInProgress());
        EXPECT_EQ(Logged("error while trying to setup stream read. code: " + std::to_string(test.code)), 1u);
        EXPECT_EQ(Logged("Error -12 is ENOMEM, and is most likely caused by a small fixed endpoint ring size in the "
                         "xHCI module (USB 3.0 host) in Kernel versions 3.3 and earlier. Please contact Tervan "
                         "Support for details."),
                  test.code == -12 ? 1u : 0u);
        // The hint about the kernel's memory setting belongs to ENOMEM alone and must not turn up
        // for the other codes.
        EXPECT_EQ(mCapture.Occurrences("usbcore.usbfs_memory_mb"), test.code == -12 ? 1u : 0u);
        EXPECT_EQ(Logged("attempting to clean up stream after setup failure..."), 1u);
        EXPECT_EQ(Logged("successfully cleaned up stream after setup failure."), 1u);
        EXPECT_EQ(mCapture.Occurrences("Successful transfers: "), 0u);
        EXPECT_EQ(mScripted->HeldUrbs(), 0);
        // Lifts the limit, which would otherwise stay with the shared backend beyond its case.
        mTree.Backend().SetUrbMemoryLimit(0, 0);
    }
}

// The transfers are already queued when the start command fails, so the clean-up has to take them
// back. No stop command follows a start that did not go through.
TEST_F(LinuxUsbStreamTest, AFailingStartCommandIsReportedAsCodeFourWithoutAStoppedCall) {
    mProbe.mThrowOnSpool = true;
    Start();
    mDevice->JoinStreamThreads();
    EXPECT_THAT(mProbe.Events(), ElementsAre("spooled", "error 4"));
    EXPECT_EQ(Logged("Failed to send start command to device."), 1u);
    EXPECT_FALSE(mDevice->IsStreamInProgress());
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
}

TEST_F(LinuxUsbStreamTest, APollFailureEndsTheStreamWithCodeOneAndALineForItsCause) {
    struct Case {
        const char* name;
        // Scripted before the start; `probe` may script the failure from the data function.
        std::function<void(ScriptedUsbDevice&, ScriptedUsbBackend&, StreamProbe&)> fault;
        std::string line;
        size_t transfers;  // delivered before the failure
        size_t successful; // polls that succeeded: the one that delivered a transfer and then failed does not count
    };
    // The last two numbers differ where a poll fails after its delivery. When submission 10 is
    // refused, the first transfer has been delivered but its slot cannot be queued again: 1
    // delivered, 0 successful.
    const Case cases[] = {
        {"completions out of order",
         [](ScriptedUsbDevice& device, ScriptedUsbBackend&, StreamProbe&) { device.SwapWithNext(0x82, 0); },
         "there appears to be an error in the order of urb completion.", 0, 0},
        {"the reap request fails",
         [](ScriptedUsbDevice& device, ScriptedUsbBackend&, StreamProbe&) { device.ReturnFromNextReap(5); },
         "ioctl result not -1 (not still pending)", 0, 0},
        {"a transfer fails on the bus",
         [](ScriptedUsbDevice& device, ScriptedUsbBackend&, StreamProbe&) {
             // Position 1 is the second URB, so the first transfer is delivered and counted before
             // the failure.
             device.CompleteWithStatus(0x82, 1, -EPROTO);
         },
         "a transfer of the stream failed or came back short", 1, 1},
        {"a transfer comes back short",
         [](ScriptedUsbDevice& device, ScriptedUsbBackend&, StreamProbe&) { device.CompleteShort(0x82, 0, 100); },
         "a transfer of the stream failed or came back short", 0, 0},
        {"queuing a slot again is refused",
         [](ScriptedUsbDevice& device, ScriptedUsbBackend&, StreamProbe&) { device.FailSubmit(0x82, 10, ENODEV); },
         "ioctl return code for IOCTL_USB_SUBMITURB: -19", 1, 0},
        {"no memory for the next buffer",
         [](ScriptedUsbDevice&, ScriptedUsbBackend& backend, StreamProbe& probe) {
             // Armed while the second transfer is being delivered, the failed allocation hits the
             // third poll before it delivers anything: 2 delivered, 2 successful.
             probe.mOnTransfer = [&backend](size_t index) {
                 if (index == 1) {
                     backend.FailAllocation(1);
                 }
             };
         },
         "Memory exception occurred", 2, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh tree per case, so a fault or an unplugged state cannot carry over. The probe is
        // declared outside the device's block and outlives its stream.
        FakeUsbDeviceTree tree;
        ScriptedUsbDevice& scripted = tree.Plug(
            kBus, kDevnum,
            CaptureDeviceDescriptors(0x21A9, 0x1003, FakeUsbDevice::DefaultEndpoints(DeviceType::Vantix4, 512)));
        StreamPattern(scripted);
        StreamProbe probe;
        test.fault(scripted, tree.Backend(), probe);
        mCapture.Clear();
        {
            LinuxUsbDevice device(nullptr, 0, tree.Find(kBus, kDevnum), DeviceType::Vantix4);
            device.StartStream(kStreamIn, kTransferSize, probe.Data(), probe.Spooled(), probe.Stopped());
            device.JoinStreamThreads();
        }
        EXPECT_THAT(probe.Transfers(), SizeIs(test.transfers));
        if (test.transfers == 0) {
            EXPECT_THAT(probe.Events(), ElementsAre("spooled", "stopped", "error 1"));
        } else {
            // "data" appears when at least one transfer got through; the stop command is sent
            // either way, ahead of the error.
            EXPECT_THAT(probe.Events(), ElementsAre("spooled", "data", "stopped", "error 1"));
        }
        EXPECT_EQ(Logged(test.line), 1u);
        EXPECT_EQ(Logged("Successful transfers: " + std::to_string(test.successful)), 1u);
        EXPECT_EQ(scripted.HeldUrbs(), 0);
    }
}

// The unplugging happens on the stream thread, between recording the fourth transfer and queuing
// its slot again. The probe's stop function does not touch the device, so it still runs and is
// recorded before the error.
TEST_F(LinuxUsbStreamTest, ADeviceUnpluggedDuringACaptureEndsTheStreamWithCodeOne) {
    mProbe.mOnTransfer = [&](size_t index) {
        if (index == 3) {
            mScripted->Unplug();
        }
    };
    Start();
    mDevice->JoinStreamThreads();
    EXPECT_THAT(mProbe.Events(), ElementsAre("spooled", "data", "stopped", "error 1"));
}

// The likeliest way a command is caught by a device leaving: the stop command waits for its URB when the device is
// detached, and the kernel kills that URB only after the command gave up on it. The stream's clean-up then reaps the
// command's late completion among its own and drops it.
TEST_F(LinuxUsbStreamTest, AStopCommandCaughtByTheDeviceLeavingFailsAndTheCleanUpDropsItsLateCompletion) {
    const UsbEndpoint commandOut(0x01, 512);
    // Completions are handed out by the loop below, so exactly three transfers arrive and the
    // others are still queued when the device leaves.
    mScripted->HoldCompletions(kStreamIn.GetAddress());
    mProbe.mOnTransfer = [&](size_t index) {
        if (index == 2) {
            mDevice->StopStream();
        }
    };
    // Written on the stream thread and read after the join, so it needs no lock.
    std::string failure;
    // Replaces the probe's stop function, which is why no "stopped" appears among the events
    // below.
    mDevice->StartStream(kStreamIn, kTransferSize, mProbe.Data(), mProbe.Spooled(), [&] {
        // Armed inside the stop function, so the stream's earlier polls run on a device that still
        // works. The command's completion is held as well, so the write is still waiting when the
        // device goes.
        mScripted->HoldCompletions(commandOut.GetAddress());
        mScripted->UnplugAfterWaits(1, /*gapReaps=*/2);
        const U8 stop = 0x02;
        try {
            mDevice->Write(commandOut, &stop, 1, false, nullptr);
        } catch (const RecoverableException& error) {
            failure = error.what();
        }
    });
    // Release() may find fewer URBs waiting than asked for, so its results are added up. Asking
    // for 3 minus those released keeps a fourth transfer from slipping out.
    for (int released = 0; released < 3;) {
        released += mScripted->Release(kStreamIn.GetAddress(), 3 - released);
        std::this_thread::yield();
    }
    mDevice->JoinStreamThreads();
    // -19 is the negated ENODEV. The failure was caught in the stop function and a stop had been
    // asked for, so the stream reports no error.
    EXPECT_THAT(failure, HasSubstr("usb_bulk_write sent the wrong number of bytes. -19 "));
    EXPECT_THAT(mProbe.Events(), ElementsAre("spooled", "data"));
    EXPECT_EQ(Logged("Successful transfers: 3"), 1u);
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
}

// --- Write streams -------------------------------------------------------------------------------------------------

TEST_F(LinuxUsbStreamTest, AWriteStreamSendsWhatTheDataFunctionFills) {
    Start(kTransferSize, kStreamOut);
    // Ten submissions are the first round, so 30 means that at least 20 slots were filled and sent
    // again.
    while (mScripted->Submitted(kStreamOut.GetAddress()) < 30) {
        std::this_thread::yield();
    }
    mDevice->StopStream();
    mDevice->JoinStreamThreads();
    // The first "data" is the filling of the slots before the start command, the second the
    // refilling after it.
    EXPECT_THAT(mProbe.Events(), ElementsAre("data", "spooled", "data", "stopped"));
    const Bytes sent = mScripted->OutData(kStreamOut.GetAddress());
    // At least 30 transfers of 4096 bytes, 122880 in all; more may go out before the stop takes
    // effect.
    ASSERT_GE(sent.size(), 30u * kTransferSize);
    for (size_t offset = 0; offset < sent.size(); ++offset) {
        ASSERT_EQ(sent[offset], static_cast<U8>(offset)) << offset;
    }
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
    EXPECT_FALSE(mDevice->IsStreamInProgress());
}

// With nothing to fill the buffers, the stream ends before its start command and without an error,
// yet the stop function is still called.
TEST_F(LinuxUsbStreamTest, AWriteStreamWithoutADataFunctionEndsAtOnce) {
    StreamProbe probe;
    mDevice->StartStream(kStreamOut, kTransferSize, nullptr, probe.Spooled(), probe.Stopped());
    mDevice->JoinStreamThreads();
    EXPECT_THAT(probe.Events(), ElementsAre("stopped"));
    EXPECT_FALSE(mDevice->IsStreamInProgress());
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
}

// The buffers are filled before they are queued, so "data" comes ahead of the error. The two URBs
// accepted before the refusal must be taken back by the clean-up.
TEST_F(LinuxUsbStreamTest, AWriteStreamSetupFailureIsReportedAsCodeTwo) {
    mScripted->FailSubmit(kStreamOut.GetAddress(), 2, ENOMEM);
    Start(kTransferSize, kStreamOut);
    mDevice->JoinStreamThreads();
    EXPECT_THAT(mProbe.Events(), ElementsAre("data", "error 2"));
    EXPECT_EQ(mScripted->HeldUrbs(), 0);
}

// --- Programming errors --------------------------------------------------------------------------------------------

TEST(LinuxUsbStreamMisuseTest, ASecondStartWhileAStreamRunsEndsTheProcess) {
    const EmulatedBoardsAccepted emulatedBoards;
    FakeUsbDeviceTree tree;
    ScriptedUsbDevice& scripted =
        tree.Plug(kBus, kDevnum,
                  CaptureDeviceDescriptors(0x21A9, 0x1003, FakeUsbDevice::DefaultEndpoints(DeviceType::Vantix4, 512)));
    // Keeps the first stream waiting for data, so it is still in progress when the second start
    // comes.
    scripted.HoldCompletions(kStreamIn.GetAddress());
    struct usb_device* record = tree.Find(kBus, kDevnum);
    // The device is opened inside the child, so its stream thread and the assertion that ends the
    // process stay out of the test process.
    const auto result = TestSupport::RunInChildProcess([&] {
        LinuxUsbDevice device(nullptr, 0, record, DeviceType::Vantix4);
        device.StartStream(kStreamIn, kTransferSize, nullptr, nullptr, nullptr);
        device.StartStream(kStreamIn, kTransferSize, nullptr, nullptr, nullptr);
    });
    // The child must not reach an ordinary exit; together with the message this shows that the
    // assertion ended it.
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert: Called StartStream when mStreamInProgress was true. : false [ "));
}

} // namespace
