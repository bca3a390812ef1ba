#include "graph/engine/detail/PipeInternals.h"

#include "tervan_base/diagnostics/Assert.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

PipeInternals::PipeInternals(std::shared_ptr<PipeByteAccount> account)
    : mAccount(std::move(account)),
      mDataCallbacks(std::make_shared<Callbacks>()),
      mStateCallbacks(std::make_shared<Callbacks>()) {}

PipeInternals::~PipeInternals() {
    if (mAccount) {
        mQueuedBytes.store(0, std::memory_order_relaxed);
        mAccount->Sample(mQueuedBytes, mSampledBytes);
    }
}

void PipeInternals::Push(std::shared_ptr<const Data> record) {
    if (record == nullptr) {
        throw std::runtime_error("You may not push NULL data onto a pipe");
    }
    // Asked once, outside the lock: the queue keeps the figure for the pop.
    const uint64_t bytes = record->GetMemoryBytes();
    bool sample = false;
    bool filled = false;
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back(Queued{std::move(record), bytes});
        sample = CountLocked(bytes, true);
        if (mIsEmpty) {
            mIsEmpty = false;
            mReportPending.store(true, std::memory_order_relaxed);
            filled = true;
        }
    }

    // The consumer must learn that the pipe turned non-empty even when a data callback fails, or it would never be
    // scheduled for the record that is now queued.
    std::exception_ptr failure;
    try {
        mDataCallbacks->InvokeCallbacks();
    } catch (...) {
        failure = std::current_exception();
    }
    // Not taken when a pop emptied the pipe meanwhile: then nothing changed for the consumer. Read first, since a
    // record forwarded at once by a data callback has usually cancelled the report already.
    if (filled && mReportPending.load(std::memory_order_relaxed) &&
        mReportPending.exchange(false, std::memory_order_acq_rel)) {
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
        mAccount->Sample(mQueuedBytes, mSampledBytes);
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
    std::shared_ptr<const Data> record;
    bool emptied = false;
    bool sample = false;
    {
        std::lock_guard lock(mMutex);
        if (!mQueue.empty()) {
            emptied = PopLocked(record, sample);
        }
        if (emptyAfter != nullptr) {
            *emptyAfter = mQueue.empty();
        }
    }
    if (emptied) {
        ReportEmptied();
    }
    if (sample) {
        mAccount->Sample(mQueuedBytes, mSampledBytes);
    }
    return record;
}

bool PipeInternals::PopLocked(std::shared_ptr<const Data>& record, bool& sample) {
    Queued& front = mQueue.front();
    record = std::move(front.mRecord);
    const uint64_t bytes = front.mBytes;
    mQueue.pop_front();
    sample = CountLocked(bytes, false);
    if (!mQueue.empty() || mIsEmpty) {
        return false;
    }
    mIsEmpty = true;
    // A non-empty flip whose push has not reported it yet is cancelled along with this one. The mark is set only under
    // mMutex, so when it reads clear here it stays clear, and only a set one needs the exchange that decides between
    // this pop and its push.
    return !mReportPending.load(std::memory_order_relaxed) ||
           !mReportPending.exchange(false, std::memory_order_acq_rel);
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
    std::lock_guard lock(mMutex);
    return !mQueue.empty();
}

CallbackRegistration PipeInternals::RegisterDataCallback(Callback callback) {
    return mDataCallbacks->RegisterCallback(std::move(callback));
}

CallbackRegistration PipeInternals::RegisterStateCallback(Callback callback) {
    return mStateCallbacks->RegisterCallback(std::move(callback));
}

} // namespace Tervan::Graph::Detail
