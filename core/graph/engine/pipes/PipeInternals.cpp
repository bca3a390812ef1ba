#include "graph/engine/pipes/detail/PipeInternals.h"

#include "tervan_base/diagnostics/Assert.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

PipeInternals::PipeInternals(std::shared_ptr<PipeByteAccount> account)
    : mAccount(std::move(account)),
      mDataCallbacks(std::make_shared<Callbacks>()),
      mForwarders(std::make_shared<Forwarders>()),
      mStateCallbacks(std::make_shared<Callbacks>()) {}

PipeInternals::~PipeInternals() {
    if (mAccount) {
        mAccount->Sample([] { return uint64_t{0}; }, mSampledBytes);
    }
}

void PipeInternals::Push(std::shared_ptr<const Data> record) {
    if (record == nullptr) {
        throw std::runtime_error("You may not push NULL data onto a pipe");
    }
    // A forwarder that takes the record moves it on as if it had been queued and drained at once, without the queue:
    // offered only while nothing is queued (so nothing older is passed) and no data callback would miss the push.
    if (mForwarders->HasCallbacks() && !mDataCallbacks->HasCallbacks() &&
        (mCount.load(std::memory_order_acquire) & kCountMask) == 0) {
        std::shared_ptr<const Data>* const offered = &record;
        mForwarders->InvokeCallbacks(offered);
        if (record == nullptr) {
            return;
        }
    }
    // Asked once, outside the lock: the queue keeps the figure for the pop.
    const uint64_t bytes = record->GetMemoryBytes();
    bool filled = false;
    bool sample = false;
    {
        std::lock_guard lock(mWriterLock);
        mQueue.Push(Queued{std::move(record), bytes});
        // Bytes before the count: the pop that the count lets through takes them out.
        if (mAccount) {
            sample = IsSampleDue(mQueuedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
        } else {
            mBytesIn.store(mBytesIn.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
        }
        // Counted after it is queued: the release hands the record to the popping end. A pipe that was empty has no
        // report pending, since the pop that emptied it cleared the mark.
        uint64_t before = mCount.load(std::memory_order_relaxed);
        uint64_t after = 0;
        do {
            filled = (before & kCountMask) == 0;
            after = (before + 1) | (filled ? kReportPending : 0);
        } while (!mCount.compare_exchange_weak(before, after, std::memory_order_acq_rel, std::memory_order_relaxed));
    }

    // The consumer must learn that the pipe turned non-empty even when a data callback fails, or it would never be
    // scheduled for the record that is now queued.
    std::exception_ptr failure;
    try {
        mDataCallbacks->InvokeCallbacks();
        mForwarders->InvokeCallbacks(static_cast<std::shared_ptr<const Data>*>(nullptr));
    } catch (...) {
        failure = std::current_exception();
    }
    // Not taken when a pop emptied the pipe meanwhile: then nothing changed for the consumer. Read first, since a
    // record forwarded at once by a data callback has usually cancelled the report already.
    if (filled && (mCount.load(std::memory_order_relaxed) & kReportPending) != 0 &&
        (mCount.fetch_and(~kReportPending, std::memory_order_acq_rel) & kReportPending) != 0) {
        try {
            mStateCallbacks->InvokeCallbacks();
        } catch (...) {
            if (failure == nullptr) {
                failure = std::current_exception();
            }
        }
    }
    // Sampled after the callbacks: a record they forwarded at once has left again, and nothing needs reporting.
    if (sample) {
        TakeSample();
    }
    if (failure != nullptr) {
        std::rethrow_exception(failure);
    }
}

std::shared_ptr<const Data> PipeInternals::Pop() {
    // Records are never null, so a null one means the pipe was empty and nothing changed.
    std::shared_ptr<const Data> record = TryPop(nullptr);
    if (record == nullptr) {
        throw std::runtime_error("Pipe is empty");
    }
    return record;
}

std::shared_ptr<const Data> PipeInternals::TryPop(bool* emptyAfter) {
    Queued queued;
    bool emptied = false;
    bool report = false;
    bool sample = false;
    {
        std::lock_guard lock(mReaderLock);
        uint64_t before = mCount.load(std::memory_order_acquire);
        if ((before & kCountMask) == 0) {
            if (emptyAfter != nullptr) {
                *emptyAfter = true;
            }
            return nullptr;
        }
        queued = mQueue.Pop();
        // The pop that empties the pipe takes a pending report of its non-empty flip along with the count, and so
        // cancels both flips; otherwise it reports.
        uint64_t after = 0;
        do {
            emptied = (before & kCountMask) == 1;
            after = emptied ? 0 : before - 1;
        } while (!mCount.compare_exchange_weak(before, after, std::memory_order_acq_rel, std::memory_order_relaxed));
        report = emptied && (before & kReportPending) == 0;
        if (mAccount) {
            sample = IsSampleDue(mQueuedBytes.fetch_sub(queued.mBytes, std::memory_order_relaxed) - queued.mBytes);
        } else {
            mBytesOut.store(mBytesOut.load(std::memory_order_relaxed) + queued.mBytes, std::memory_order_release);
        }
    }
    if (emptyAfter != nullptr) {
        *emptyAfter = emptied;
    }
    if (report) {
        ReportEmptied();
    }
    if (sample) {
        TakeSample();
    }
    return std::move(queued.mRecord);
}

void PipeInternals::ReportEmptied() {
    // The record has left the pipe: a failing state callback must not take it with its exception.
    try {
        mStateCallbacks->InvokeCallbacks();
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("Pipe state callback failed after a pop: ") + error.what());
    } catch (...) {
        TERVAN_LOG("Pipe state callback failed after a pop");
    }
}

bool PipeInternals::HasData() const {
    return (mCount.load(std::memory_order_acquire) & kCountMask) != 0;
}

CallbackRegistration PipeInternals::RegisterDataCallback(Callback callback) {
    return mDataCallbacks->RegisterCallback(std::move(callback));
}

CallbackRegistration PipeInternals::RegisterForwarder(Forwarder forwarder) {
    return mForwarders->RegisterCallback(std::move(forwarder));
}

CallbackRegistration PipeInternals::RegisterStateCallback(Callback callback) {
    return mStateCallbacks->RegisterCallback(std::move(callback));
}

} // namespace Tervan::Graph::Detail
