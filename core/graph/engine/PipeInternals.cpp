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
    bool sample = false;
    {
        std::lock_guard lock(mMutex);
        const uint64_t bytes = record->GetMemoryBytes();
        mQueue.push_back(std::move(record));
        sample = CountLocked(bytes, true);
    }

    // The consumer must learn that the pipe turned non-empty even when a data callback fails, or it would never be
    // scheduled for the record that is now queued.
    std::exception_ptr failure;
    try {
        mDataCallbacks->InvokeCallbacks();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        ReportEmptinessChange();
    } catch (...) {
        if (failure == nullptr) {
            failure = std::current_exception();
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
    std::shared_ptr<const Data> record;
    bool flipped = false;
    bool sample = false;
    {
        std::lock_guard lock(mMutex);
        if (mQueue.empty()) {
            throw std::runtime_error("Pipe is empty");
        }
        record = std::move(mQueue.front());
        mQueue.pop_front();
        sample = CountLocked(record->GetMemoryBytes(), false);
        flipped = UpdateEmptinessLocked();
    }
    if (flipped) {
        // The record has left the pipe: a failing state callback must not take it with its exception.
        try {
            mStateCallbacks->InvokeCallbacks();
        } catch (const std::exception& error) {
            TERVAN_LOG(std::string("Pipe state callback failed after a pop: ") + error.what());
        } catch (...) {
            TERVAN_LOG("Pipe state callback failed after a pop");
        }
    }
    if (sample) {
        mAccount->Sample(mQueuedBytes, mSampledBytes);
    }
    return record;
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

bool PipeInternals::UpdateEmptinessLocked() {
    if (mQueue.empty() == mIsEmpty) {
        return false;
    }
    mIsEmpty = !mIsEmpty;
    return true;
}

void PipeInternals::ReportEmptinessChange() {
    bool flipped = false;
    {
        std::lock_guard lock(mMutex);
        flipped = UpdateEmptinessLocked();
    }
    if (flipped) {
        mStateCallbacks->InvokeCallbacks();
    }
}

} // namespace Tervan::Graph::Detail
