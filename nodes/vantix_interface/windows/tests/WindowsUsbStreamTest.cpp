/*
 * Runs the bulk read stream of a Windows USB device on its real read thread against a fake Win32
 * layer, and checks how the stream ends after a stop, an unplug, a failed transfer or an
 * exception. A StreamRecorder supplies the callbacks: the stream thread hands it buffers and a
 * final code, while the test thread waits on it and reads copies of its records under one mutex. A
 * test sets the emulated board's data source, starts the stream, lets something end it and joins
 * the thread before looking at the results. Recorders have to outlive the join, because the
 * callbacks point to them.
 */
#include "WinUsbTestBench.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace WinUsbTestBench;
using testing::ElementsAre;
using testing::HasSubstr;

// The top bit marks an IN endpoint, so this is endpoint number 2 towards the host.
constexpr UCHAR kStreamPipe = 0x82;
// Eight full packets of the 512 bytes that the endpoint is given in Start.
constexpr U32 kTransferSize = 4096;
// How long the transport waits for a transfer before it ends a silent stream with ReadTimeout.
constexpr auto kTransferWait = std::chrono::milliseconds(500);

// What a stream handed to its callbacks, recorded as the device models would receive it.
class StreamRecorder {
public:
    // The returned function holds a plain pointer to this recorder, so the recorder must not be
    // moved or destroyed while a stream can still call it. A buffer means data, and a null buffer
    // means that the stream reports a code instead.
    UsbDevice::StreamDataFunction Data() {
        return [this](U8* buffer, U32 size, VantixExceptionType code) {
            std::unique_lock lock(mMutex);
            if (buffer != nullptr) {
                mLastBuffer = std::chrono::steady_clock::now();
                mFirstBytes.push_back(buffer[0]);
                mSizes.push_back(size);
                // Taken inside the callback, so it is the priority of the thread that delivers the
                // data.
                mPriorities.push_back(GetThreadPriority(GetCurrentThread()));
                // The receiver owns the buffer it is handed. The first byte is recorded before
                // this, since the contents are gone afterwards.
                std::free(buffer);
            } else {
                mCodes.push_back(code);
            }
            mChanged.notify_all();
            if (buffer != nullptr && mOnBuffer) {
                // The function is copied and the mutex released before the call, because it may
                // stop the stream, throw, or ask the recorder for its records, which would lock
                // the same mutex again.
                const auto onBuffer = mOnBuffer;
                lock.unlock();
                onBuffer(mFirstBytes.size());
            }
        };
    }
    // Counts its calls, since the tests distinguish one call from none: the callback is due when
    // the reads are queued, and is left out when queueing fails.
    UsbDevice::StreamEventFunction Spooled() {
        return [this] {
            std::lock_guard lock(mMutex);
            ++mSpooled;
        };
    }
    UsbDevice::StreamEventFunction Stopped() {
        return [this] {
            std::lock_guard lock(mMutex);
            ++mStopped;
        };
    }
    // Runs on the read thread after each delivered buffer, with the count so far.
    void OnBuffer(std::function<void(size_t)> onBuffer) { mOnBuffer = std::move(onBuffer); }

    // Returns at once for a count of 0. It has no time limit of its own: if the stream ends with
    // fewer buffers, this keeps waiting until the fixture's watchdog steps in.
    void WaitForBuffers(size_t count) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mFirstBytes.size() >= count; });
    }

    // When the last buffer arrived (the clock's epoch before the first).
    std::chrono::steady_clock::time_point LastBufferTime() const {
        std::lock_guard lock(mMutex);
        return mLastBuffer;
    }

    // Returns a copy made under the mutex, so the caller can go through it while the stream adds
    // more. The other getters work the same way.
    std::vector<U8> FirstBytes() const {
        std::lock_guard lock(mMutex);
        return mFirstBytes;
    }
    std::vector<VantixExceptionType> Codes() const {
        std::lock_guard lock(mMutex);
        return mCodes;
    }
    std::vector<int> Priorities() const {
        std::lock_guard lock(mMutex);
        return mPriorities;
    }
    unsigned SpooledCalls() const {
        std::lock_guard lock(mMutex);
        return mSpooled;
    }
    unsigned StoppedCalls() const {
        std::lock_guard lock(mMutex);
        return mStopped;
    }

private:
    mutable std::mutex mMutex; // guards the records; a leaf lock, released before mOnBuffer runs
    std::condition_variable mChanged;
    std::vector<U8> mFirstBytes;
    std::vector<U32> mSizes;
    std::vector<int> mPriorities;
    std::vector<VantixExceptionType> mCodes;
    std::chrono::steady_clock::time_point mLastBuffer;
    unsigned mSpooled = 0;
    unsigned mStopped = 0;
    std::function<void(size_t)> mOnBuffer;
};

// Compares whole entries, so the pipe, the size and the word "overlapped" must all match.
size_t CountEntries(const std::vector<std::string>& log, const std::string& entry) {
    return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
}

class WindowsUsbStreamTest : public testing::Test {
protected:
    void SetUp() override { FakeWin32::Reset(); }
    void TearDown() override { FakeWin32::Reset(); }

    // The options reach the emulated board before Init reads them, so a controller name or
    // transfer limit has to be given here and cannot be set later.
    std::unique_ptr<TestWindowsUsbDevice> ReadyDevice(const BenchOptions& options = {}) {
        mBench = AddDevice(DeviceType::Vantix4, options);
        auto device = std::make_unique<TestWindowsUsbDevice>(mBench.mPath, DeviceType::Vantix4);
        device->Init(nullptr);
        EXPECT_TRUE(device->IsFirmwareReady());
        // Drops the calls made by Init, so the first log entry a test sees is the first one of its
        // stream.
        FakeWin32::ClearPipeLog();
        return device;
    }

    // Returns while the stream runs on its own thread. The recorder is captured by pointer in all
    // three callbacks and must stay alive until that thread has been joined.
    void Start(TestWindowsUsbDevice& device, StreamRecorder& recorder, U32 size = kTransferSize) {
        device.StartStream(UsbEndpoint(kStreamPipe, 512), size, recorder.Data(), recorder.Spooled(),
                           recorder.Stopped());
    }

    // Everything the ring took from the system is back once the stream thread has ended.
    // A stop requested within the transfer wait after the last buffer (or the start) ends the stream without an
    // error. On a busy machine the stop may come later than that, after a silence in which the transport rightly ends
    // the stream with ReadTimeout: that is the one error allowed then.
    static void ExpectCleanStopUnlessSilent(const StreamRecorder& recorder, std::chrono::steady_clock::time_point start,
                                            std::chrono::steady_clock::time_point stopped, uint64_t round) {
        // Before the first buffer the recorded time is the clock's epoch, so the later of the two
        // is the start. With a start at 0 ms, a last buffer at 120 and a stop at 300 the silence
        // is 180 ms and no code is allowed; a stop at 700 makes it 580 and permits ReadTimeout.
        const auto silence = stopped - std::max(start, recorder.LastBufferTime());
        if (silence < kTransferWait) {
            EXPECT_THAT(recorder.Codes(), testing::IsEmpty()) << round;
        } else {
            // Each also accepts an empty list, so the timeout is permitted here but not demanded.
            EXPECT_THAT(recorder.Codes(), testing::Each(VantixExceptionType::ReadTimeout)) << round;
        }
    }

    // Meaningful only after the stream thread has been joined, because reads and their events are
    // still in use before that.
    static void ExpectRingReleased() {
        const FakeWin32::OpenObjects open = FakeWin32::CountOpenObjects();
        EXPECT_EQ(open.mEvents, 0u);
        EXPECT_EQ(open.mPendingReads, 0u);
    }

    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    BenchDevice mBench;
    // The waits and joins in these tests have no time limit, so a stream that never ends would
    // otherwise hang the whole run.
    TestSupport::Watchdog mWatchdog{std::chrono::seconds(60), "stream test"};
};

TEST_F(WindowsUsbStreamTest, StopWhileDataFlowsEndsAfterTheNextTransferWithoutAnErrorCode) {
    const auto device = ReadyDevice();
    StreamRecorder recorder;
    // The stop comes from the read thread itself, inside the delivery of buffer 25, which fixes
    // the exact point at which it is requested. StopStream must therefore not wait for that
    // thread.
    recorder.OnBuffer([&](size_t delivered) {
        if (delivered == 25) {
            device->StopStream();
        }
    });
    TestSupport::LockedStdoutCapture output;

    Start(*device, recorder);
    device->JoinStreamThreads();

    const std::vector<U8> bytes = recorder.FirstBytes();
    ASSERT_EQ(bytes.size(), 25u) << "the stop is seen right after the transfer during which it was requested";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The source numbers its transfers in the first byte. With 25 buffers the index stays
        // below 256, so the conversion does not wrap.
        EXPECT_EQ(bytes[i], static_cast<U8>(i)) << "buffers arrive in the order of their reads";
    }
    // A requested stop is not an error, so the data callback gets no code and the stopped callback
    // alone marks the end.
    EXPECT_THAT(recorder.Codes(), testing::IsEmpty());
    EXPECT_EQ(recorder.SpooledCalls(), 1u);
    EXPECT_EQ(recorder.StoppedCalls(), 1u);
    EXPECT_FALSE(device->IsStreamInProgress());
    EXPECT_TRUE(device->WasStreamStarted());
    EXPECT_THAT(recorder.Priorities(), testing::Each(THREAD_PRIORITY_ABOVE_NORMAL));
    // Ten reads in flight throughout: every delivered slot was requeued, the last one too.
    const std::vector<std::string> log = FakeWin32::PipeLog();
    // Ten reads fill the ring and each of the 25 delivered buffers leads to one more, 35 in total.
    EXPECT_EQ(CountEntries(log, "ReadPipe 0x82 4096 overlapped"), 25u + 10u);
    // The pipe is aborted before the first read is queued and again at the end, where the abort
    // cancels the reads still in flight.
    EXPECT_THAT(log.front(), "AbortPipe 0x82");
    EXPECT_EQ(CountEntries(log, "ResetPipe 0x82"), 1u);
    EXPECT_THAT(log.back(), "AbortPipe 0x82");
    EXPECT_THAT(output.Text(), HasSubstr("completed 25 transfers of size 4096, max transfer size: 1048576"));
    ExpectRingReleased();
}

TEST_F(WindowsUsbStreamTest, StopWhileTheDeviceIsSilentEndsAtTheWaitsExpiryWithoutAnErrorCode) {
    const auto device = ReadyDevice();
    mBench.mInstrument->SetStreamSource([](uint64_t index, UCHAR* buffer, ULONG size) {
        // Without a value the read stays pending, as with a device that has nothing to send. The
        // first three reads complete and the rest of the ring waits.
        return index < 3 ? CountingSource(index, buffer, size) : std::nullopt;
    });
    StreamRecorder recorder;

    Start(*device, recorder);
    recorder.WaitForBuffers(3);
    // The thread is by then waiting for a fourth transfer that does not come. It notices the stop
    // when that wait expires, and the stop must take precedence over the timeout.
    device->StopStream();
    device->JoinStreamThreads();

    EXPECT_EQ(recorder.FirstBytes().size(), 3u);
    EXPECT_THAT(recorder.Codes(), testing::IsEmpty());
    EXPECT_EQ(recorder.StoppedCalls(), 1u);
    ExpectRingReleased();
}

TEST_F(WindowsUsbStreamTest, UnpluggedDeviceEndsTheStreamWithReadTimeout) {
    const auto device = ReadyDevice();
    mBench.mInstrument->SetStreamSource([](uint64_t index, UCHAR* buffer, ULONG size) {
        return index < 5 ? CountingSource(index, buffer, size) : std::nullopt;
    });
    StreamRecorder recorder;

    Start(*device, recorder);
    recorder.WaitForBuffers(5);
    // No stop is requested in this test, so the missing sixth transfer counts as an error and the
    // receiver gets ReadTimeout. The stopped callback is still called once.
    FakeWin32::Unplug(mBench.mPath);
    device->JoinStreamThreads();

    EXPECT_EQ(recorder.FirstBytes().size(), 5u);
    EXPECT_THAT(recorder.Codes(), ElementsAre(VantixExceptionType::ReadTimeout));
    EXPECT_EQ(recorder.StoppedCalls(), 1u);
    EXPECT_FALSE(device->IsStreamInProgress());
    ExpectRingReleased();
}

struct TransferFailureCase {
    const char* mName;
    // What the fifth and later reads return: an error, or success with fewer bytes than were asked
    // for.
    FakeWin32::TransferResult mResult;
};

class WindowsUsbStreamTransferFailureTest : public WindowsUsbStreamTest,
                                            public testing::WithParamInterface<TransferFailureCase> {};

TEST_P(WindowsUsbStreamTransferFailureTest, FailedOrShortTransferEndsTheStreamWithReadTimeout) {
    const auto device = ReadyDevice();
    const FakeWin32::TransferResult failure = GetParam().mResult;
    mBench.mInstrument->SetStreamSource([failure](uint64_t index, UCHAR* buffer, ULONG size) {
        // The failure is wrapped in an optional so that it counts as a completed read. An empty
        // optional would leave the read pending and test the silent device instead.
        return index < 4 ? CountingSource(index, buffer, size) : std::optional(failure);
    });
    StreamRecorder recorder;

    Start(*device, recorder);
    device->JoinStreamThreads();

    // The four good transfers arrive and the fifth does not. In the short case its 100 of 4096
    // bytes are dropped, so a receiver sees complete buffers or none.
    EXPECT_EQ(recorder.FirstBytes().size(), 4u);
    EXPECT_THAT(recorder.Codes(), ElementsAre(VantixExceptionType::ReadTimeout));
    EXPECT_EQ(recorder.StoppedCalls(), 1u);
    ExpectRingReleased();
}

INSTANTIATE_TEST_SUITE_P(Transfers,
                         WindowsUsbStreamTransferFailureTest,
                         testing::Values(TransferFailureCase{"Failed", FakeWin32::TransferResult::Failed(31)},
                                         TransferFailureCase{"Short", FakeWin32::TransferResult::Moved(100)}),
                         [](const auto& info) { return std::string(info.param.mName); });

struct HostControllerCase {
    std::string mDescription;
    // Whether the stream is expected to reset its pipe before reading on this controller.
    bool mResets;
};

class WindowsUsbStreamPipeResetTest : public WindowsUsbStreamTest,
                                      public testing::WithParamInterface<HostControllerCase> {};

TEST_P(WindowsUsbStreamPipeResetTest, PipeIsResetUnlessTheControllerIsEtronOrVia) {
    BenchOptions options;
    // The controller is identified by its description text during Init, so the text has to be in
    // place before ReadyDevice builds the device.
    options.mControllerDescription = GetParam().mDescription;
    const auto device = ReadyDevice(options);
    StreamRecorder recorder;
    // One buffer is enough, since the decision about the reset is taken before the first read.
    recorder.OnBuffer([&](size_t) { device->StopStream(); });
    TestSupport::LockedStdoutCapture output;

    Start(*device, recorder);
    device->JoinStreamThreads();

    const std::vector<std::string> log = FakeWin32::PipeLog();
    EXPECT_EQ(CountEntries(log, "ResetPipe 0x82"), GetParam().mResets ? 1u : 0u);
    EXPECT_THAT(output.Text(), HasSubstr(GetParam().mResets ? "Neither ETRON or VIA in use, resetting pipe."
                                                            : "Etron or VIA host detected, skipping pipe reset"));
    if (GetParam().mResets) {
        EXPECT_THAT(output.Text(), HasSubstr("WinUsb_ResetPipe worked."));
    }
}

// The last description is no USB controller at all, so the vendor stays unknown. The reset is then
// still made: it is skipped for the two named vendors, not reserved for known ones.
INSTANTIATE_TEST_SUITE_P(Controllers,
                         WindowsUsbStreamPipeResetTest,
                         testing::Values(HostControllerCase{"Etron USB 3.0 Extensible Host Controller", false},
                                         HostControllerCase{"VIA USB eXtensible Host Controller", false},
                                         HostControllerCase{"AMD USB 3.10 eXtensible Host Controller", true},
                                         HostControllerCase{"PCI bridge", true}));

TEST_F(WindowsUsbStreamTest, FailedPipeResetChangesNothingElse) {
    const auto device = ReadyDevice();
    // The reset is a preparation that the stream can do without. Its failure is printed, and the
    // data flows and stops as usual.
    FakeWin32::FailCalls("WinUsb_ResetPipe", ERROR_GEN_FAILURE);
    StreamRecorder recorder;
    recorder.OnBuffer([&](size_t) { device->StopStream(); });
    TestSupport::LockedStdoutCapture output;

    Start(*device, recorder);
    device->JoinStreamThreads();

    EXPECT_THAT(output.Text(), HasSubstr("WinUsb_ResetPipe failed."));
    EXPECT_EQ(recorder.FirstBytes().size(), 1u);
    EXPECT_THAT(recorder.Codes(), testing::IsEmpty());
}

TEST_F(WindowsUsbStreamTest, ThrowingSpooledCallbackEndsWithStartCommandErrorAndNoStoppedCall) {
    const auto device = ReadyDevice();
    StreamRecorder recorder;
    TestSupport::LockedStdoutCapture output;

    device->StartStream(
        UsbEndpoint(kStreamPipe, 512), kTransferSize, recorder.Data(),
        [] { throw RecoverableException("start command"); }, recorder.Stopped());
    device->JoinStreamThreads();

    EXPECT_THAT(output.Text(), HasSubstr("exception thrown in mSpooledCallback"));
    EXPECT_THAT(recorder.FirstBytes(), testing::IsEmpty());
    EXPECT_THAT(recorder.Codes(), ElementsAre(VantixExceptionType::StartCommandError));
    // The stopped callback pairs with a spooled callback that succeeded, so it is left out here.
    EXPECT_EQ(recorder.StoppedCalls(), 0u);
    EXPECT_FALSE(device->IsStreamInProgress());
    // The whole ring was already queued when the callback threw, so this path has to cancel the
    // reads and wait for them as well.
    ExpectRingReleased();
}

TEST_F(WindowsUsbStreamTest, FailureWhileQueueingTheRingEndsWithReadQueueErrorAlone) {
    const auto device = ReadyDevice();
    // Three reads are queued and the fourth fails, which matches the "3 transfers queued" in the
    // output.
    FakeWin32::FailCalls("WinUsb_ReadPipe", ERROR_GEN_FAILURE, 1, 3);
    StreamRecorder recorder;
    TestSupport::LockedStdoutCapture output;

    Start(*device, recorder);
    device->JoinStreamThreads();

    EXPECT_THAT(output.Text(),
                HasSubstr("failure queueing reads. 3 transfers queued, of size 4096. max transfer size: 1048576"));
    // A ring that is only partly filled is taken down again without starting the stream: one code,
    // and neither of the two event callbacks.
    EXPECT_THAT(recorder.Codes(), ElementsAre(VantixExceptionType::ReadQueueError));
    EXPECT_EQ(recorder.SpooledCalls(), 0u);
    EXPECT_EQ(recorder.StoppedCalls(), 0u);
    EXPECT_FALSE(device->IsStreamInProgress());
    ExpectRingReleased();
}

TEST_F(WindowsUsbStreamTest, TransferAboveTheDriversLimitFailsAtOnceWithReadQueueError) {
    BenchOptions options;
    options.mMaxTransferSize = 8192;
    const auto device = ReadyDevice(options);
    StreamRecorder recorder;
    TestSupport::LockedStdoutCapture output;

    // 12288 bytes against a limit of 8192. The size is checked before any read is issued, so the
    // log holds no read of that size.
    Start(*device, recorder, 8192 + 4096);
    device->JoinStreamThreads();

    EXPECT_THAT(output.Text(), HasSubstr("Transfer size exceeds host's limit. limit: 8192 xfer size: 12288"));
    // The caller learns of the refusal through the data callback, as with other stream errors, and
    // not through an exception from StartStream.
    EXPECT_THAT(recorder.Codes(), ElementsAre(VantixExceptionType::ReadQueueError));
    EXPECT_EQ(recorder.SpooledCalls(), 0u);
    EXPECT_EQ(recorder.StoppedCalls(), 0u);
    EXPECT_FALSE(device->IsStreamInProgress());
    EXPECT_EQ(CountEntries(FakeWin32::PipeLog(), "ReadPipe 0x82 12288 overlapped"), 0u);

    // The device takes the next stream as usual.
    StreamRecorder next;
    next.OnBuffer([&](size_t) { device->StopStream(); });
    // A size equal to the limit is accepted, so the check refuses only what lies above it.
    Start(*device, next, 8192);
    device->JoinStreamThreads();
    EXPECT_EQ(next.FirstBytes().size(), 1u);
}

TEST_F(WindowsUsbStreamTest, AllocationFailureEndsWithOutOfMemoryAfterTheStoppedCall) {
    const auto device = ReadyDevice();
    // Each delivered buffer passes to the receiver and needs a replacement in the ring. Fourteen
    // allocations cover ten slots and four replacements, so the stream delivers four buffers and
    // ends at the fifth.
    device->FailAllocationsFrom(10 + 4); // the ring, then four replacement buffers
    StreamRecorder recorder;

    Start(*device, recorder);
    device->JoinStreamThreads();

    EXPECT_EQ(recorder.FirstBytes().size(), 4u);
    EXPECT_THAT(recorder.Codes(), ElementsAre(VantixExceptionType::OutOfMemory));
    EXPECT_EQ(recorder.StoppedCalls(), 1u);
    ExpectRingReleased();
}

TEST_F(WindowsUsbStreamTest, AllocationFailureWhileQueueingIsAQueueError) {
    const auto device = ReadyDevice();
    // Six is less than the ten buffers of the ring, so the allocation fails while the ring is
    // still being filled.
    device->FailAllocationsFrom(6);
    StreamRecorder recorder;

    Start(*device, recorder);
    device->JoinStreamThreads();

    // The stage decides the code: running out of memory before the stream is up is reported as
    // ReadQueueError, not as OutOfMemory.
    EXPECT_THAT(recorder.Codes(), ElementsAre(VantixExceptionType::ReadQueueError));
    ExpectRingReleased();
}

// An exception thrown by the receiver, with the code and the piece of output that the stream makes
// of it.
struct ThrowingReceiverCase {
    const char* mName;
    std::function<void()> mThrow;
    VantixExceptionType mCode;
    std::string mLine;
};

class WindowsUsbStreamThrowingReceiverTest : public WindowsUsbStreamTest,
                                             public testing::WithParamInterface<ThrowingReceiverCase> {};

TEST_P(WindowsUsbStreamThrowingReceiverTest, ExceptionFromTheDataCallbackEndsTheStream) {
    const auto device = ReadyDevice();
    StreamRecorder recorder;
    recorder.OnBuffer([&](size_t delivered) {
        // The recorder has already stored and freed the second buffer when this throws, so the
        // count is 2 and the test itself leaks nothing. The final code comes with a null buffer,
        // which does not run this function again.
        if (delivered == 2) {
            GetParam().mThrow();
        }
    });
    TestSupport::LockedStdoutCapture output;

    Start(*device, recorder);
    device->JoinStreamThreads();

    EXPECT_EQ(recorder.FirstBytes().size(), 2u);
    EXPECT_THAT(recorder.Codes(), ElementsAre(GetParam().mCode));
    EXPECT_EQ(recorder.StoppedCalls(), 1u);
    EXPECT_THAT(output.Text(), HasSubstr(GetParam().mLine));
    ExpectRingReleased();
}

// A RecoverableException ends the stream like a failed transfer, with ReadTimeout. Other
// exceptions give OutOfMemory: a standard one adds its own text to the output, and a thrown int,
// which has none, gets a fixed text.
INSTANTIATE_TEST_SUITE_P(
    Exceptions,
    WindowsUsbStreamThrowingReceiverTest,
    testing::Values(ThrowingReceiverCase{"Recoverable", [] { throw RecoverableException("receiver"); },
                                         VantixExceptionType::ReadTimeout, "completed 2 transfers"},
                    ThrowingReceiverCase{"Standard", [] { throw std::runtime_error("receiver broke"); },
                                         VantixExceptionType::OutOfMemory, "Bad memory Allocation - receiver broke"},
                    ThrowingReceiverCase{"Unknown", [] { throw 42; }, VantixExceptionType::OutOfMemory,
                                         "Bad memory Allocation - Unknown USB device error"}),
    [](const auto& info) { return std::string(info.param.mName); });

TEST_F(WindowsUsbStreamTest, StartRightAfterAStopWaitsForTheOldThreadAndStreamsAgain) {
    const auto device = ReadyDevice();
    // Both recorders live to the end of the test, since the first stream's thread may still be
    // finishing when the second stream is started.
    StreamRecorder first;
    first.OnBuffer([&](size_t delivered) {
        if (delivered == 3) {
            device->StopStream();
        }
    });
    Start(*device, first);
    first.WaitForBuffers(3);
    // Waits only until the stream is reported as over. The old thread is not joined here, so the
    // next start has to deal with it.
    while (device->IsStreamInProgress()) {
        std::this_thread::yield();
    }

    StreamRecorder second;
    second.OnBuffer([&](size_t delivered) {
        if (delivered == 5) {
            device->StopStream();
        }
    });
    Start(*device, second);
    // One join after both streams is enough for the results of either to be read.
    device->JoinStreamThreads();

    EXPECT_EQ(first.FirstBytes().size(), 3u);
    EXPECT_EQ(second.FirstBytes().size(), 5u);
    EXPECT_THAT(first.Codes(), testing::IsEmpty());
    EXPECT_THAT(second.Codes(), testing::IsEmpty());
}

TEST_F(WindowsUsbStreamTest, StopRequestedAsSoonAsTheStreamStartsIsNotLost) {
    const auto device = ReadyDevice();
    // The device sends nothing, so only the stop can end the stream without an error. If the
    // request were lost, the wait would expire and leave a ReadTimeout in the codes.
    mBench.mInstrument->SetStreamSource([](uint64_t, UCHAR*, ULONG) { return std::nullopt; });
    for (int round = 0; round < 5; ++round) {
        StreamRecorder recorder;
        Start(*device, recorder);
        // The new thread may not have run yet at this point. Starting up must not clear a stop
        // request that is already there, and five rounds give the two threads different timings.
        device->StopStream();
        device->JoinStreamThreads();
        EXPECT_THAT(recorder.Codes(), testing::IsEmpty()) << round;
    }
}

TEST_F(WindowsUsbStreamTest, DestroyingADeviceThatStillStreamsStopsAndJoinsItsThread) {
    TestSupport::LockedStdoutCapture output;
    StreamRecorder recorder; // outlives the device, whose thread calls it until the destructor has joined
    {
        // The block destroys the device while its stream is running. Its destructor must stop and
        // join the thread before it releases the handles that the thread uses.
        const auto device = ReadyDevice();
        Start(*device, recorder);
        recorder.WaitForBuffers(2);
    }
    EXPECT_THAT(output.Text(), HasSubstr("Warning: ~VantixDevice called when mReadThreadShouldTerminate was false."));
    EXPECT_EQ(FakeWin32::CountOpenObjects(), FakeWin32::OpenObjects{});
}

// Cancelled reads complete on the system's host thread well after the abort returned. The ring must stay allocated
// until every one of them has completed (AddressSanitizer reports the system's late write otherwise).
TEST_F(WindowsUsbStreamTest, RingOutlivesTheCancelledReadsThatCompleteLate) {
    const auto device = ReadyDevice();
    // The abort returns at once while the cancelled reads complete about 100 ms later, which
    // leaves time for a ring that was freed too early to be written to.
    FakeWin32::SetAbortCompletionDelay(std::chrono::milliseconds(100));
    // The counts cover a ring without any completed read, one with some slots completed, and one
    // where all ten slots were used and two of them a second time.
    for (const U64 delivered : {0u, 4u, 12u}) {
        mBench.mInstrument->SetStreamSource([delivered](uint64_t index, UCHAR* buffer, ULONG size) {
            return index < delivered ? CountingSource(index, buffer, size) : std::nullopt;
        });
        StreamRecorder recorder;
        const auto started = std::chrono::steady_clock::now();
        Start(*device, recorder);
        // With a count of 0 this returns immediately, so the stop follows the start directly.
        recorder.WaitForBuffers(delivered);
        device->StopStream();
        // Taken after StopStream has returned, as the start time is taken before Start. The
        // measured silence can thus be longer than the real one but not shorter, and a doubtful
        // case falls on the lenient side.
        const auto stopped = std::chrono::steady_clock::now();
        device->JoinStreamThreads();
        ExpectCleanStopUnlessSilent(recorder, started, stopped, delivered);
        EXPECT_EQ(recorder.FirstBytes().size(), delivered);
        ExpectRingReleased();
    }
}

TEST_F(WindowsUsbStreamTest, ManyStreamsWithLateCancellationsUnderStops) {
    const auto device = ReadyDevice();
    FakeWin32::SetAbortCompletionDelay(std::chrono::milliseconds(5));
    for (int round = 0; round < 12; ++round) {
        // Gives 0, 3, 6, 9, 12, 15 and 18 and then begins again, so the rounds run from no data to
        // nearly two turns of the ten slots.
        const uint64_t delivered = static_cast<uint64_t>(round % 7) * 3;
        mBench.mInstrument->SetStreamSource([delivered](uint64_t index, UCHAR* buffer, ULONG size) {
            return index < delivered ? CountingSource(index, buffer, size) : std::nullopt;
        });
        StreamRecorder recorder;
        std::latch started(1);
        recorder.OnBuffer([&](size_t count) {
            // The latch starts at 1 and must not be counted below zero, so only the first buffer
            // releases it.
            if (count == 1) {
                started.count_down();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        Start(*device, recorder);
        // Without data the latch would never open, so that round stops the stream right after
        // starting it.
        if (delivered > 0) {
            started.wait();
        }
        // The stop may arrive while buffers are still being delivered. How many get through
        // depends on timing, so the number of buffers is not checked here.
        device->StopStream();
        const auto stopped = std::chrono::steady_clock::now();
        device->JoinStreamThreads();
        ExpectCleanStopUnlessSilent(recorder, start, stopped, round);
        ExpectRingReleased();
    }
}

} // namespace
