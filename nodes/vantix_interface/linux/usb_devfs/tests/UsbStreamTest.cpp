#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDevHandle.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/StandaloneUsbDevice.h"

#include "support/LockedStdoutCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace UsbDevfsTesting;

constexpr uint8_t kIn = 0x82;
constexpr uint8_t kOut = 0x02;
constexpr int kUrb = 16384;

// Each IN URB carries its ordinal in its first eight bytes.
void StampOrdinal(std::span<unsigned char> data, uint64_t ordinal) {
    std::memcpy(data.data(), &ordinal, std::min(sizeof(ordinal), data.size()));
}

uint64_t OrdinalAt(const std::vector<unsigned char>& bytes, size_t offset) {
    uint64_t ordinal = 0;
    std::memcpy(&ordinal, bytes.data() + offset, sizeof(ordinal));
    return ordinal;
}

// What a stream's callback received (read streams) or was asked to fill (write streams).
struct Receiver {
    std::vector<std::vector<unsigned char>> transfers;
    int throwOnCall = -1; // the call that throws, counted from 0
    int calls = 0;
    uint8_t fill = 0;

    static void Read(unsigned char* buffer, uint32_t size, void* user) {
        auto* receiver = static_cast<Receiver*>(user);
        receiver->transfers.emplace_back(buffer, buffer + size);
        std::free(buffer);
        if (receiver->calls++ == receiver->throwOnCall) {
            throw std::runtime_error("receiver failed");
        }
    }

    static void Write(unsigned char* buffer, uint32_t size, void* user) {
        auto* receiver = static_cast<Receiver*>(user);
        if (receiver->calls++ == receiver->throwOnCall) {
            throw std::runtime_error("source failed");
        }
        std::memset(buffer, ++receiver->fill, size);
    }
};

class UsbStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        UsbDevfsState::Reset();
        mDevice.SetInData(kIn, StampOrdinal);
        mHandle = mRecord.Open();
        ASSERT_NE(mHandle, nullptr);
    }

    void TearDown() override {
        if (mStream != nullptr) {
            usb_cleanup_stream(mStream);
        }
        if (mHandle != nullptr) {
            usb_close(mHandle);
        }
        usb_debug = 0;
    }

    int SetupRead(int size, int timeout = 200, uint8_t endpoint = kIn) {
        return usb_setup_stream_read(mHandle, endpoint, size, timeout, &mStream, Receiver::Read, &mReceiver);
    }

    int SetupWrite(int size) {
        return usb_setup_stream_write(mHandle, kOut, size, 200, &mStream, Receiver::Write, &mReceiver);
    }

    // Cleans the stream up and returns what it printed.
    std::string Cleanup() {
        TestSupport::LockedStdoutCapture out;
        EXPECT_EQ(usb_cleanup_stream(mStream), 0);
        mStream = nullptr;
        return out.Text();
    }

    TestSupport::LockedStdoutCapture mQuiet; // the set-up and clean-up lines of streams a test does not look at
    std::vector<int> mUrbLengths;
    ScriptedUsbBackend mBackend;
    ScriptedUsbDevice& mDevice = mBackend.AddDevice("001", "004");
    StandaloneUsbDevice mRecord{"001", "004"};
    usb_dev_handle* mHandle = nullptr;
    usb_stream* mStream = nullptr;
    Receiver mReceiver;
};

TEST_F(UsbStreamTest, TransferSizeOfZeroOrLessLeavesTheCallersPointer) {
    auto* sentinel = reinterpret_cast<usb_stream*>(0x1234);
    for (int size : {0, -5}) {
        usb_stream* stream = sentinel;
        EXPECT_EQ(usb_setup_stream_read(mHandle, kIn, size, 200, &stream, Receiver::Read, &mReceiver),
                  USB_STREAM_BAD_TRANSFER_SIZE);
        EXPECT_EQ(stream, sentinel);
    }
    EXPECT_EQ(mDevice.Submitted(kIn), 0u);
}

struct SplitCase {
    int size;
    std::vector<int> urbLengths;
};

class UsbStreamSplitTest : public UsbStreamTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(UsbStreamSplitTest, TransfersAreSplitIntoUrbsAndDeliveredWhole) {
    std::vector<int>& lengths = mUrbLengths;
    mDevice.SetInData(kIn, [&lengths](std::span<unsigned char> data, uint64_t ordinal) {
        lengths.push_back(static_cast<int>(data.size()));
        StampOrdinal(data, ordinal);
    });
    const int count = static_cast<int>(GetParam().urbLengths.size());
    TestSupport::LockedStdoutCapture out;
    ASSERT_EQ(SetupRead(GetParam().size), 0);
    EXPECT_EQ(out.Text(), "successfully submitted " + std::to_string(10 * count) + " URBs");
    ASSERT_EQ(usb_poll_stream_read(mStream), 0);
    ASSERT_EQ(mReceiver.transfers.size(), 1u);
    EXPECT_EQ(mReceiver.transfers[0].size(), static_cast<size_t>(GetParam().size));
    EXPECT_EQ(lengths, GetParam().urbLengths);
}

INSTANTIATE_TEST_SUITE_P(Sizes,
                         UsbStreamSplitTest,
                         ::testing::Values(SplitCase{16384, {16384}},
                                           SplitCase{16385, {16384, 1}},
                                           SplitCase{40000, {16384, 16384, 7232}},
                                           SplitCase{100, {100}}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) {
                             return "Bytes" + std::to_string(info.param.size);
                         });

TEST_F(UsbStreamTest, PollsDeliverTheTransfersInOrderAroundTheRing) {
    ASSERT_EQ(SetupRead(40000), 0);
    for (int poll = 0; poll < 25; ++poll) {
        ASSERT_EQ(usb_poll_stream_read(mStream), 0) << poll;
    }
    ASSERT_EQ(mReceiver.transfers.size(), 25u);
    for (uint64_t transfer = 0; transfer < 25; ++transfer) {
        for (uint64_t urb = 0; urb < 3; ++urb) {
            EXPECT_EQ(OrdinalAt(mReceiver.transfers[transfer], urb * kUrb), transfer * 3 + urb);
        }
    }
    // Every slot is queued again: ten transfers stay with the device.
    EXPECT_EQ(mDevice.HeldUrbs(), 30);
    EXPECT_EQ(mDevice.Submitted(kIn), 35u * 3);
}

TEST_F(UsbStreamTest, CleanupReapsEveryUrbAndResetsTheEndpoint) {
    ASSERT_EQ(SetupRead(40000), 0);
    ASSERT_EQ(usb_poll_stream_read(mStream), 0);
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 30 URBs. 0 URBs never queued\n");
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
    EXPECT_EQ(mDevice.ResetEndpoints(), std::vector<unsigned int>{kIn});
    EXPECT_EQ(mDevice.ClearedHalts(), std::vector<unsigned int>{kIn});
}

struct FailedTransferCase {
    const char* name;
    uint64_t ordinal; // of the failing URB; three URBs per transfer
    int status;
    int shortLength; // -1: whole
};

class UsbStreamFailedTransferTest : public UsbStreamTest, public ::testing::WithParamInterface<FailedTransferCase> {};

// A transfer with a URB that failed or came back short holds no whole capture: it is not delivered, and the stream
// fails with its own code from then on.
TEST_P(UsbStreamFailedTransferTest, IsNotDeliveredAndFailsTheStream) {
    const FailedTransferCase& failed = GetParam();
    if (failed.status != 0) {
        mDevice.CompleteWithStatus(kIn, failed.ordinal, failed.status);
    }
    if (failed.shortLength >= 0) {
        mDevice.CompleteShort(kIn, failed.ordinal, failed.shortLength);
    }
    ASSERT_EQ(SetupRead(40000), 0);
    EXPECT_EQ(usb_poll_stream_read(mStream), 0);
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_TRANSFER_FAILED);
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_TRANSFER_FAILED);
    EXPECT_EQ(mReceiver.transfers.size(), 1u);
    Cleanup();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         UsbStreamFailedTransferTest,
                         ::testing::Values(FailedTransferCase{"ErrorStatus", 4, -EPROTO, -1},
                                           FailedTransferCase{"ShortFirstUrb", 3, 0, 512},
                                           FailedTransferCase{"ShortLastUrb", 5, 0, 7000},
                                           FailedTransferCase{"EmptyUrb", 4, 0, 0}),
                         [](const ::testing::TestParamInfo<FailedTransferCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UsbStreamTest, CompletionOfALaterUrbFirstIsAnOrderError) {
    mDevice.SwapWithNext(kIn, 0);
    ASSERT_EQ(SetupRead(kUrb), 0);
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_OUT_OF_ORDER);
    EXPECT_TRUE(mReceiver.transfers.empty());
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 10 URBs. 0 URBs never queued\n");
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, TransferThatDoesNotCompleteTimesOutAndIsCancelled) {
    mDevice.HoldCompletions(kIn);
    ASSERT_EQ(SetupRead(kUrb, 20), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 10 URBs. 0 URBs never queued\n");
    EXPECT_EQ(mDevice.Discards(), 10);
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, ReapRequestReturningSomethingElseFailsThePoll) {
    ASSERT_EQ(SetupRead(kUrb), 0);
    mDevice.ReturnFromNextReap(3);
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_REAP_FAILED);
    Cleanup();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, UnplugDuringTheCaptureFailsTheStreamWithoutDeliveringKilledTransfers) {
    mDevice.HoldCompletions(kIn);
    ASSERT_EQ(SetupRead(kUrb), 0);
    ASSERT_EQ(mDevice.Release(kIn, 3), 3);
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_EQ(usb_poll_stream_read(mStream), 0);
    }
    mDevice.Unplug();
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_TRANSFER_FAILED);
    EXPECT_EQ(mReceiver.transfers.size(), 3u);
    Cleanup();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

// A clean-up that runs while the device is detached but its URBs not yet killed can neither discard nor reap them:
// they stay with the handle, whose file the kernel reads them from when it is closed.
TEST_F(UsbStreamTest, CleanupWhileTheDeviceLeavesLeavesItsUrbsWithTheHandleUntilClose) {
    mDevice.HoldCompletions(kIn);
    ASSERT_EQ(SetupRead(kUrb), 0);
    mDevice.Unplug();
    TestSupport::LockedStdoutCapture errors(std::cerr);
    EXPECT_EQ(Cleanup(),
              "cleanup stream left 10 URBs with the kernel until they come back or the device is closed\n"
              "cleanup stream discarded 10 URBs. 0 URBs never queued\n");
    EXPECT_EQ(errors.Occurrences("error discarding URB: No such device\n"), 10u);
    EXPECT_EQ(mHandle->completions.OrphanCount(), 10u + 10u);
    usb_close(mHandle);
    mHandle = nullptr;
    EXPECT_EQ(mDevice.DroppedAtClose(), 10);
}

struct RingCase {
    int size;
    int urbs; // queued by the set-up
};

class UsbStreamRingTest : public UsbStreamTest, public ::testing::WithParamInterface<RingCase> {};

// Ten transfers stay queued, fewer when ten would take more than 14 MiB of the kernel's usbfs memory.
TEST_P(UsbStreamRingTest, KeepsTenTransfersQueuedWithinTheKernelsBudget) {
    TestSupport::LockedStdoutCapture out;
    ASSERT_EQ(SetupRead(GetParam().size), 0);
    EXPECT_EQ(out.Text(), "successfully submitted " + std::to_string(GetParam().urbs) + " URBs");
    const int slots = GetParam().urbs / ((GetParam().size - 1) / kUrb + 1);
    for (int poll = 0; poll <= slots; ++poll) {
        ASSERT_EQ(usb_poll_stream_read(mStream), 0) << poll;
    }
    // Round the ring once: the slot after the last is the first again.
    EXPECT_EQ(OrdinalAt(mReceiver.transfers[static_cast<size_t>(slots)], 0), static_cast<uint64_t>(GetParam().urbs));
    EXPECT_EQ(mDevice.HeldUrbs(), GetParam().urbs);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes,
    UsbStreamRingTest,
    ::testing::Values(RingCase{16384, 10}, RingCase{84 * 16384, 840}, RingCase{1638400, 800}, RingCase{8 << 20, 1024}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return "Bytes" + std::to_string(info.param.size); });

// Another program holds 2 MB of the default 16 MiB budget: a ring of the capture's largest transfers still fits.
TEST_F(UsbStreamTest, RingOfTheLargestTransfersFitsBesideAnotherUsbfsUser) {
    mBackend.SetUrbMemoryLimit((size_t{16} << 20) - 2000000, 290);
    ASSERT_EQ(SetupRead(1638400), 0);
    ASSERT_EQ(usb_poll_stream_read(mStream), 0);
    EXPECT_LE(mBackend.UrbMemory(), size_t{14} << 20);
    Cleanup();
    EXPECT_EQ(mBackend.UrbMemory(), 0u);
}

TEST_F(UsbStreamTest, FailedResubmissionIsReturnedAfterTheTransferWasDelivered) {
    mDevice.FailSubmit(kIn, 10, ENODEV);
    ASSERT_EQ(SetupRead(kUrb), 0);
    EXPECT_EQ(usb_poll_stream_read(mStream), -ENODEV);
    EXPECT_EQ(mReceiver.transfers.size(), 1u);
    EXPECT_STREQ(usb_strerror(), "error submitting URB: No such device\n");
    EXPECT_EQ(usb_poll_stream_read(mStream), -ENODEV);
    EXPECT_EQ(mReceiver.transfers.size(), 1u);
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 10 URBs. 0 URBs never queued\n");
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, SetupThatFailsInSlotThreeIsCleanedUpWithWhatItQueued) {
    mDevice.FailSubmit(kIn, 7, ENOMEM);
    TestSupport::LockedStdoutCapture out;
    EXPECT_EQ(SetupRead(20000), -ENOMEM);
    EXPECT_EQ(out.Text(), "error submitting URB # 7\nresponse from IOCTL_USB_SUBMITURB, -1\n");
    ASSERT_NE(mStream, nullptr);
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 7 URBs. 13 URBs never queued\n");
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, EachFailedAllocationOfTheSetupLeavesAStreamThatCleansUp) {
    // One URB per transfer: the record, then per slot its buffer, its URB list and its URB.
    constexpr int kAllocations = 1 + 10 * 3;
    for (int failing = 1; failing <= kAllocations; ++failing) {
        mBackend.FailAllocation(failing);
        TestSupport::LockedStdoutCapture out;
        EXPECT_EQ(SetupRead(kUrb), USB_STREAM_NO_MEMORY) << failing;
        const int slotStep = (failing - 2) % 3; // 0 buffer, 1 list, 2 URB
        const bool printed = failing == 1 || slotStep != 2;
        EXPECT_EQ(out.Text(), printed ? "Memory Allocation Error" : "") << failing;
        if (failing == 1) {
            EXPECT_EQ(mStream, nullptr);
            continue;
        }
        ASSERT_NE(mStream, nullptr) << failing;
        Cleanup();
        EXPECT_EQ(mDevice.HeldUrbs(), 0) << failing;
    }
}

TEST_F(UsbStreamTest, FailedAllocationInAPollKeepsTheTransferForTheCleanup) {
    ASSERT_EQ(SetupRead(kUrb), 0);
    mBackend.FailAllocation(1);
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_NO_MEMORY);
    EXPECT_TRUE(mReceiver.transfers.empty());
    EXPECT_EQ(usb_poll_stream_read(mStream), USB_STREAM_NO_MEMORY);
    Cleanup();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, ThrowingReceiverLeavesAWholeRing) {
    mReceiver.throwOnCall = 1;
    ASSERT_EQ(SetupRead(20000), 0);
    EXPECT_EQ(usb_poll_stream_read(mStream), 0);
    EXPECT_THROW(usb_poll_stream_read(mStream), std::runtime_error);
    // The slot went back to the device before the receiver ran: the stream goes on in order.
    EXPECT_EQ(mDevice.HeldUrbs(), 20);
    EXPECT_EQ(usb_poll_stream_read(mStream), 0);
    ASSERT_EQ(mReceiver.transfers.size(), 3u);
    EXPECT_EQ(OrdinalAt(mReceiver.transfers[2], 0), 4u);
    Cleanup();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

// A cancelled URB that the kernel does not give back in time is not freed: it stays with the handle until it comes
// back, and its completion is then dropped rather than handed to anyone. A slot's buffer goes with the last of its
// URBs.
TEST_F(UsbStreamTest, UrbsTheKernelKeepsAreFreedOnceTheyComeBack) {
    mDevice.HoldCompletions(kIn);
    mDevice.KeepDiscarded(kIn);
    ASSERT_EQ(SetupRead(20000), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Cleanup(),
              "cleanup stream left 20 URBs with the kernel until they come back or the device is closed\n"
              "cleanup stream discarded 20 URBs. 0 URBs never queued\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(mDevice.HeldUrbs(), 20);
    EXPECT_EQ(mHandle->completions.OrphanCount(), 20u + 10u);

    // They complete late, a few at a time; a command reaping past them frees them.
    const char command[4] = {1, 2, 3, 4};
    const auto releaseAndCommand = [&](int urbs) {
        ASSERT_EQ(mDevice.Release(kIn, urbs), urbs);
        EXPECT_EQ(usb_bulk_write(mHandle, 0x01, command, sizeof(command), 200), 4);
    };
    releaseAndCommand(1);
    EXPECT_EQ(mHandle->completions.OrphanCount(), 19u + 10u); // the first slot's other URB still uses its buffer
    releaseAndCommand(1);
    EXPECT_EQ(mHandle->completions.OrphanCount(), 18u + 9u);
    releaseAndCommand(18);
    EXPECT_EQ(mHandle->completions.OrphanCount(), 0u);
    EXPECT_EQ(mDevice.HeldUrbs(), 0);

    // A new stream sees none of them.
    ASSERT_EQ(SetupRead(kUrb, 200, 0x86), 0);
    EXPECT_EQ(usb_poll_stream_read(mStream), 0);
    Cleanup();
}

// The clean-up gave up on its URBs while the device stayed attached; they came back later, but the kernel charges
// them against its usbfs memory budget until they are reaped. The next stream's set-up reaps them first, so its ring
// fits the budget.
TEST_F(UsbStreamTest, SetupAfterASlowCleanupGetsTheBudgetOfUrbsThatCameBack) {
    constexpr size_t kOverhead = 290;
    mBackend.SetUrbMemoryLimit(15 * (kUrb + kOverhead), kOverhead); // one ring of ten, not two
    mDevice.HoldCompletions(kIn);
    mDevice.KeepDiscarded(kIn);
    ASSERT_EQ(SetupRead(kUrb), 0);
    Cleanup();
    ASSERT_EQ(mHandle->completions.OrphanCount(), 10u + 10u);
    ASSERT_EQ(mDevice.Release(kIn, 10), 10);
    EXPECT_EQ(mBackend.UrbMemory(), 10 * (kUrb + kOverhead));

    ASSERT_EQ(SetupRead(kUrb, 200, 0x86), 0);
    EXPECT_EQ(mHandle->completions.OrphanCount(), 0u);
    EXPECT_EQ(mBackend.UrbMemory(), 10 * (kUrb + kOverhead));
    EXPECT_EQ(usb_poll_stream_read(mStream), 0);
    Cleanup();
    EXPECT_EQ(mBackend.UrbMemory(), 0u);
}

// URBs that have not come back when the set-up looks stay with the handle; the set-up does not wait for them.
TEST_F(UsbStreamTest, SetupLeavesOrphansThatHaveNotComeBack) {
    mDevice.HoldCompletions(kIn);
    mDevice.KeepDiscarded(kIn);
    ASSERT_EQ(SetupRead(kUrb), 0);
    Cleanup();
    ASSERT_EQ(mDevice.Release(kIn, 4), 4);
    ASSERT_EQ(SetupRead(kUrb, 200, 0x86), 0);
    EXPECT_EQ(mHandle->completions.OrphanCount(), 6u + 6u);
    EXPECT_EQ(usb_poll_stream_read(mStream), 0);
    Cleanup();
    usb_close(mHandle); // the scripted kernel reads what it still held: AddressSanitizer checks it is not freed yet
    mHandle = nullptr;
    EXPECT_EQ(mDevice.DroppedAtClose(), 6);
}

TEST_F(UsbStreamTest, OrphansStillHeldAtCloseAreReadByTheKernelBeforeTheyAreFreed) {
    mDevice.HoldCompletions(kIn);
    mDevice.KeepDiscarded(kIn);
    ASSERT_EQ(SetupRead(kUrb), 0);
    Cleanup();
    usb_close(mHandle);
    mHandle = nullptr;
    EXPECT_EQ(mDevice.DroppedAtClose(), 10);
}

TEST_F(UsbStreamTest, CommandReapingTheStreamsCompletionsParksThemForTheStream) {
    ASSERT_EQ(SetupRead(20000), 0);
    // Every stream URB completed before the command's: the command reaps past all of them.
    const char command[3] = {7, 8, 9};
    EXPECT_EQ(usb_bulk_write(mHandle, 0x01, command, sizeof(command), 200), 3);
    for (int poll = 0; poll < 12; ++poll) {
        ASSERT_EQ(usb_poll_stream_read(mStream), 0) << poll;
    }
    for (uint64_t transfer = 0; transfer < 12; ++transfer) {
        EXPECT_EQ(OrdinalAt(mReceiver.transfers[transfer], kUrb), transfer * 2 + 1);
    }
}

TEST_F(UsbStreamTest, TimedOutCommandReapsUntilItsOwnUrbAndLeavesTheStreamsForIt) {
    mDevice.HoldCompletions(0x81);
    ASSERT_EQ(SetupRead(kUrb), 0);
    char reply[8];
    EXPECT_EQ(usb_bulk_read(mHandle, 0x01, reply, sizeof(reply), 20), -ETIMEDOUT);
    for (int poll = 0; poll < 10; ++poll) {
        ASSERT_EQ(usb_poll_stream_read(mStream), 0) << poll;
    }
    EXPECT_EQ(OrdinalAt(mReceiver.transfers[9], 0), 9u);
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 10 URBs. 0 URBs never queued\n");
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, CleanupTakesTheStreamsCompletionsThatACommandParked) {
    ASSERT_EQ(SetupRead(kUrb), 0);
    const char command[1] = {1};
    EXPECT_EQ(usb_bulk_write(mHandle, 0x01, command, sizeof(command), 200), 1);
    EXPECT_EQ(mDevice.HeldUrbs(), 0); // all ten are parked on the handle
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 10 URBs. 0 URBs never queued\n");
    EXPECT_EQ(mHandle->completions.OrphanCount(), 0u);
}

TEST_F(UsbStreamTest, WriteStreamFillsEachBufferBeforeQueuingItAndRefillsAfterItWasSent) {
    TestSupport::LockedStdoutCapture out;
    ASSERT_EQ(SetupWrite(20000), 0);
    EXPECT_EQ(out.Text(), "");
    ASSERT_EQ(usb_poll_stream_write(mStream), 0);
    ASSERT_EQ(usb_poll_stream_write(mStream), 0);
    const std::vector<uint8_t> sent = mDevice.OutData(kOut);
    ASSERT_EQ(sent.size(), 12u * 20000);
    for (size_t transfer = 0; transfer < 12; ++transfer) {
        EXPECT_EQ(sent[transfer * 20000], transfer + 1);
        EXPECT_EQ(sent[transfer * 20000 + 19999], transfer + 1);
    }
    Cleanup();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, WriteStreamWhoseSourceThrowsRefillsTheSameSlotNextTime) {
    mReceiver.throwOnCall = 11;
    ASSERT_EQ(SetupWrite(kUrb), 0);
    EXPECT_EQ(usb_poll_stream_write(mStream), 0);
    EXPECT_THROW(usb_poll_stream_write(mStream), std::runtime_error);
    EXPECT_EQ(usb_poll_stream_write(mStream), 0);
    const std::vector<uint8_t> sent = mDevice.OutData(kOut);
    ASSERT_EQ(sent.size(), 12u * kUrb);
    EXPECT_EQ(sent[11 * kUrb], 12);
    Cleanup();
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbStreamTest, WriteSetupThatCannotQueueSetsTheErrorText) {
    mDevice.FailSubmit(kOut, 0, ENOMEM);
    TestSupport::LockedStdoutCapture out;
    EXPECT_EQ(SetupWrite(kUrb), -ENOMEM);
    EXPECT_EQ(out.Text(), "");
    EXPECT_STREQ(usb_strerror(), "error submitting URB: Cannot allocate memory");
    EXPECT_EQ(Cleanup(), "cleanup stream discarded 0 URBs. 10 URBs never queued\n");
}

} // namespace
