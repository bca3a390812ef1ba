/*
 * Streams bulk data from a USB device on a background thread. StartStream launches ReadThread,
 * which keeps a ring of overlapped WinUSB reads queued, hands each filled buffer to the data
 * callback and requeues its slot with a new one. StopStream merely raises flags; the read thread
 * looks at them after a completed transfer or an expired wait, then aborts the pipe and passes the
 * ring to ReleaseReadRing. The completion promise lets a later StartStream wait for the earlier
 * thread with a time limit. An OUT endpoint gets WriteThread, which streams nothing.
 */
#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/common/RecoverableMemoryException.h"
#include "vantix_interface/windows/WindowsSystemError.h"
#include "vantix_interface/windows/WindowsUsbDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace {

constexpr U32 kTransferWaitMs = 500;
constexpr auto kPreviousThreadWait = std::chrono::milliseconds(2000);
// Cancelled reads complete on the system's time after the abort; the ring waits this long for them before it gives up
// and leaks its memory rather than free what the system may still write.
constexpr auto kCancelledReadsWait = std::chrono::milliseconds(1000);

struct FreeDeleter {
    void operator()(U8* buffer) const { std::free(buffer); }
};
using OwnedBuffer = std::unique_ptr<U8, FreeDeleter>;

// Fulfils a stream thread's completion promise on every way out of the thread.
class CompletionSignal {
public:
    // The promise must outlive this object; ReadThread passes its own parameter, which is
    // destroyed after its locals.
    explicit CompletionSignal(std::promise<void>& promise) : mPromise(promise) {}
    ~CompletionSignal() { mPromise.set_value(); }
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;

private:
    std::promise<void>& mPromise;
};

} // namespace

void WindowsUsbDevice::StartStream(const UsbEndpoint& endpoint,
                                   U32 transferSize,
                                   StreamDataFunction data,
                                   StreamEventFunction spooled,
                                   StreamEventFunction stopped) {
    AcceptStreamRequest(endpoint, transferSize, std::move(data), std::move(spooled), std::move(stopped));
    // Reads the callbacks from the members, because the arguments were already given away with
    // std::move.
    StreamRun run{endpoint, transferSize, mStreamDataCallback, mSpooledCallback, mStreamStoppedCallback};

    const bool in = endpoint.IsIn();
    std::thread& thread = in ? mReadThread : mWriteThread;
    std::future<void>& done = in ? mReadThreadDone : mWriteThreadDone;
    if (thread.joinable()) {
        // join() has no time limit, so the future is polled first; once it is ready the old thread
        // has almost nothing left to run.
        if (done.valid() && done.wait_for(kPreviousThreadWait) != std::future_status::ready) {
            TERVAN_ASSERT_FAIL(in ? "Failed to join to mReadThread." : "Failed to join to mWriteThread.");
        }
        thread.join();
    }
    // Cleared here rather than by the new thread, so that a stop requested as soon as this returns is never lost.
    (in ? mReadThreadShouldTerminate : mWriteThreadShouldTerminate).store(false);

    // Raised before the thread exists, since the read thread clears it at its end; raising it
    // afterwards could overwrite the clear of a stream that failed at once.
    mStreamInProgress.store(true);
    std::promise<void> completion;
    done = completion.get_future();
    try {
        // The thread works on this object, so it has to be joined before the device is destroyed.
        thread = in ? std::thread(&WindowsUsbDevice::ReadThread, this, std::move(run), std::move(completion))
                    : std::thread(&WindowsUsbDevice::WriteThread, this, std::move(completion));
    } catch (...) {
        mStreamInProgress.store(false);
        throw;
    }
}

bool WindowsUsbDevice::StopStream() {
    // Returns without waiting. A silent read stream notices the flag when its current wait of at
    // most 500 ms expires.
    mWriteThreadShouldTerminate.store(true);
    mReadThreadShouldTerminate.store(true);
    return true;
}

void WindowsUsbDevice::JoinStreamThreads() {
    // Waits without limit and raises no stop flag, so StopStream has to come first or a stream
    // that keeps receiving data holds the caller here.
    if (mReadThread.joinable()) {
        mReadThread.join();
    }
    if (mWriteThread.joinable()) {
        mWriteThread.join();
    }
}

U8* WindowsUsbDevice::AllocateStreamBuffer(U32 size) {
    // A size of 0 becomes 1, because malloc(0) may return null, which would be taken for
    // exhaustion. Buffers are released with std::free, so a custom allocator must return memory
    // that std::free accepts.
    const size_t bytes = std::max<U32>(size, 1);
    auto* buffer = static_cast<U8*>(mAllocateStreamMemory ? mAllocateStreamMemory(bytes) : std::malloc(bytes));
    if (buffer == nullptr) {
        throw RecoverableMemoryException();
    }
    return buffer;
}

void WindowsUsbDevice::AbortStreamPipe(U8 pipe) {
    if (!WinUsb_AbortPipe(mWinUsbHandle, pipe)) {
        throw RecoverableException("WinUsb_AbortPipe failed; " + LastErrorText());
    }
}

void WindowsUsbDevice::QueueStreamRead(U8 pipe, ReadSlot& slot, U32 size) {
    // An overlapped read normally reports FALSE with ERROR_IO_PENDING, which means it was queued;
    // any other error means it was not.
    if (!WinUsb_ReadPipe(mWinUsbHandle, pipe, slot.mBuffer, size, nullptr, &slot.mOverlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            throw RecoverableException("WinUsb_ReadPipe failed; " + SystemErrorText(error));
        }
    }
    // Set only once the read is accepted, so ReleaseReadRing does not wait for a read the system
    // never took.
    slot.mInFlight = true;
}

void WindowsUsbDevice::WaitForTransfer(U32 expectedSize, ReadSlot& slot, U32 timeoutMs) {
    if (WaitForSingleObject(slot.mOverlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) {
        throw RecoverableException("WaitForSingleObject failed; " + LastErrorText());
    }
    // Cleared before the result is examined: the system is done with the buffer even if the read
    // failed or came up short. After a timeout the flag stays set and ReleaseReadRing still waits
    // for the slot.
    slot.mInFlight = false;
    DWORD transferred = 0;
    if (!WinUsb_GetOverlappedResult(mWinUsbHandle, &slot.mOverlapped, &transferred, FALSE)) {
        throw RecoverableException("WinUsb_GetOverlappedResult failed; " + LastErrorText());
    }
    // A short transfer counts as a failure: 512 bytes where 16384 were expected ends the stream.
    if (transferred != expectedSize) {
        throw RecoverableException("WinUsb_GetOverlappedResult failed; " + std::to_string(transferred) + ", " +
                                   std::to_string(expectedSize));
    }
}

void WindowsUsbDevice::ReleaseReadRing(std::unique_ptr<ReadRing> ring) {
    // One deadline covers the whole ring. If the first slot takes 700 ms of the 1000, the others
    // share the remaining 300.
    const auto deadline = std::chrono::steady_clock::now() + kCancelledReadsWait;
    for (ReadSlot& slot : *ring) {
        if (!slot.mInFlight) {
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0, since a negative remainder cast to DWORD would become a very long wait; 0
        // still picks up a read that has already completed.
        if (WaitForSingleObject(slot.mEvent, static_cast<DWORD>(std::max<int64_t>(left.count(), 0))) != WAIT_OBJECT_0) {
            TERVAN_LOG("cancelled reads did not complete; leaving the read ring's buffers and events allocated");
            static_cast<void>(ring.release());
            return;
        }
        slot.mInFlight = false;
    }
    // Nothing is freed until the first loop has seen every read finish, so giving up there leaves
    // the ring whole.
    for (ReadSlot& slot : *ring) {
        std::free(slot.mBuffer);
        if (slot.mEvent != nullptr) {
            CloseHandle(slot.mEvent);
        }
    }
}

void WindowsUsbDevice::ReadThread(StreamRun run, std::promise<void> done) {
    // Declared first, so it is destroyed after the other locals and signals once the thread's work
    // is over.
    const CompletionSignal completion(done);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    const U8 pipe = run.mEndpoint.GetAddress();
    const U32 size = run.mTransferSize;

    try {
        AbortStreamPipe(pipe);
    } catch (const RecoverableException&) {
        TERVAN_LOG("AbortStreamPipe threw an exception at the start of a capture.");
    }

    // The models keep transfers within the driver's limit; a larger one fails the stream before anything is queued.
    if (size > mMaxTransferSize) {
        TERVAN_LOG("Transfer size exceeds host's limit. limit: " + std::to_string(mMaxTransferSize) +
                   " xfer size: " + std::to_string(size));
        mStreamInProgress.store(false);
        if (run.mData) {
            run.mData(nullptr, 0, VantixExceptionType::ReadQueueError);
        }
        return;
    }

    if (mHostControllerVendor == UsbHostInfo::HostControllerVendor::Etron ||
        mHostControllerVendor == UsbHostInfo::HostControllerVendor::Via) {
        TERVAN_LOG("Etron or VIA host detected, skipping pipe reset");
    } else {
        TERVAN_LOG("Neither ETRON or VIA in use, resetting pipe.");
        TERVAN_LOG(WinUsb_ResetPipe(mWinUsbHandle, pipe) ? "WinUsb_ResetPipe worked." : "WinUsb_ResetPipe failed.");
    }

    // On the heap, so that a ring left to the system (see ReleaseReadRing) outlives this thread.
    auto ring = std::make_unique<ReadRing>();
    U32 queued = 0;
    try {
        for (; queued < kReadRingSize; ++queued) {
            ReadSlot& slot = (*ring)[queued];
            slot.mBuffer = AllocateStreamBuffer(size);
            slot.mOverlapped = OVERLAPPED{};
            // Auto-reset: each successful wait consumes the signal, so the slot can be requeued
            // without resetting its event.
            slot.mEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            if (slot.mEvent == nullptr) {
                throw RecoverableException("CreateEvent failed; " + LastErrorText());
            }
            slot.mOverlapped.hEvent = slot.mEvent;
            QueueStreamRead(pipe, slot, size);
        }
    } catch (...) {
        TERVAN_LOG("failure queueing reads. " + std::to_string(queued) + " transfers queued, of size " +
                   std::to_string(size) + ". max transfer size: " + std::to_string(mMaxTransferSize));
        try {
            AbortStreamPipe(pipe);
        } catch (const RecoverableException&) {
        }
        ReleaseReadRing(std::move(ring));
        mStreamInProgress.store(false);
        if (run.mData) {
            run.mData(nullptr, 0, VantixExceptionType::ReadQueueError);
        }
        return;
    }

    bool error = true;
    bool spooledFailure = false;
    bool memoryFailure = false;
    U64 completed = 0;
    if (run.mSpooled) {
        try {
            run.mSpooled();
        } catch (...) {
            TERVAN_LOG("exception thrown in mSpooledCallback");
            spooledFailure = true;
        }
    }

    if (!spooledFailure) {
        try {
            // The ring is walked in the order the reads were queued, so the slot at index holds
            // the oldest outstanding read.
            U32 index = 0;
            while (true) {
                ReadSlot& slot = (*ring)[index];
                WaitForTransfer(size, slot, kTransferWaitMs);
                ++completed;
                // Taken out of the slot before the next allocation. If that throws, this owner
                // frees the data and the slot holds null, which std::free ignores.
                OwnedBuffer filled(std::exchange(slot.mBuffer, nullptr));
                slot.mBuffer = AllocateStreamBuffer(size);
                if (run.mData) {
                    // The receiver owns the buffer from here on.
                    run.mData(filled.release(), size, VantixExceptionType::NoError);
                }
                // The slot is requeued before the stop request is looked at, so the ring never shrinks.
                QueueStreamRead(pipe, slot, size);
                const bool stopRequested = mReadThreadShouldTerminate.load();
                index = (index + 1) % kReadRingSize;
                if (stopRequested) {
                    mReadThreadShouldTerminate.store(false);
                    error = false;
                    break;
                }
            }
        } catch (const RecoverableMemoryException&) {
            memoryFailure = true;
        } catch (const RecoverableException&) {
            // A wait that expires after a stop request is how a silent stream ends.
            if (mReadThreadShouldTerminate.load()) {
                error = false;
            }
        } catch (const std::exception& exception) {
            TERVAN_LOG(std::string("Bad memory Allocation - ") + exception.what());
            memoryFailure = true;
        } catch (...) {
            TERVAN_LOG("Bad memory Allocation - Unknown USB device error");
            memoryFailure = true;
        }

        // Runs however the loop ended, but not when the spooled callback threw, and before the
        // pipe is aborted.
        if (run.mStopped) {
            try {
                run.mStopped();
            } catch (...) {
            }
        }
    }

    try {
        // The abort makes the outstanding reads complete, which is what ReleaseReadRing waits for.
        AbortStreamPipe(pipe);
    } catch (const RecoverableException&) {
    }
    ReleaseReadRing(std::move(ring));
    // Cleared before the final callback, so the receiver finds the stream already over when it
    // learns of the error.
    mStreamInProgress.store(false);

    TERVAN_LOG("completed " + std::to_string(completed) + " transfers of size " + std::to_string(size) +
               ", max transfer size: " + std::to_string(mMaxTransferSize));
    // A null buffer of size 0 marks the end by error. Failures other than start and memory, short
    // transfers included, arrive as ReadTimeout.
    if (error && run.mData) {
        run.mData(nullptr, 0,
                  spooledFailure  ? VantixExceptionType::StartCommandError
                  : memoryFailure ? VantixExceptionType::OutOfMemory
                                  : VantixExceptionType::ReadTimeout);
    }
}

void WindowsUsbDevice::WriteThread(std::promise<void> done) {
    // Fulfilled first, so a later StartStream does not wait on how the assertion ends.
    done.set_value();
    TERVAN_ASSERT_FAIL("No longer supported");
}
