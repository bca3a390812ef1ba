#include "graph/engine/detail/PipeInternals.h"

#include "tervan_base/Assert.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

PipeInternals::PipeInternals()
    : mDataCallbacks(std::make_shared<Callbacks>()), mStateCallbacks(std::make_shared<Callbacks>()) {}

PipeInternals::~PipeInternals() = default;

void PipeInternals::Push(std::shared_ptr<const Data> record) {
    if (record == nullptr) {
        throw std::runtime_error("You may not push NULL data onto a pipe");
    }
    {
        std::lock_guard lock(mMutex);
        const uint64_t bytes = record->GetMemoryBytes();
        mQueue.push_back(std::move(record));
        mQueuedBytes += bytes;
    }

    // The consumer must learn that the pipe turned non-empty even when a data callback fails, or it would never be
    // scheduled for the record that is now queued.
    std::exception_ptr dataCallbackFailure;
    try {
        mDataCallbacks->InvokeCallbacks();
    } catch (...) {
        dataCallbackFailure = std::current_exception();
    }
    try {
        ReportEmptinessChange();
    } catch (...) {
        if (dataCallbackFailure == nullptr) {
            throw;
        }
    }
    if (dataCallbackFailure != nullptr) {
        std::rethrow_exception(dataCallbackFailure);
    }
}

std::shared_ptr<const Data> PipeInternals::Pop() {
    std::shared_ptr<const Data> record;
    bool flipped = false;
    {
        std::lock_guard lock(mMutex);
        if (mQueue.empty()) {
            throw std::runtime_error("Pipe is empty");
        }
        record = std::move(mQueue.front());
        mQueue.pop_front();
        mQueuedBytes -= record->GetMemoryBytes();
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
    return record;
}

bool PipeInternals::HasData() const {
    std::lock_guard lock(mMutex);
    return !mQueue.empty();
}

uint64_t PipeInternals::GetQueuedBytes() const {
    std::lock_guard lock(mMutex);
    return mQueuedBytes;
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
