#pragma once

#include <functional>
#include <mutex>
#include <utility>

template <typename Signature>
class ProcessWideCallback;

// One function slot shared by the whole process. The devices manager sets it; device threads and the polling thread
// read it at any time. A reader takes a copy and calls that outside the lock, so a caller may replace the slot while
// another thread is inside the function it held. A setter may name an owner (an address, never dereferenced) so that it
// can clear the slot when it goes away without clearing what another owner set meanwhile.
template <typename Result, typename... Arguments>
class ProcessWideCallback<Result(Arguments...)> {
public:
    using Function = std::function<Result(Arguments...)>;

    void Set(Function function, const void* owner = nullptr) {
        Function previous;
        {
            std::lock_guard lock(mMutex);
            previous = std::exchange(mFunction, std::move(function));
            mOwner = owner;
        }
        // `previous` is released here, outside the lock: its captures may own anything.
    }

    // Empties the slot when its function was last set by `owner`; returns whether it did.
    bool ClearIfOwnedBy(const void* owner) {
        Function previous;
        {
            std::lock_guard lock(mMutex);
            if (owner == nullptr || mOwner != owner) {
                return false;
            }
            previous = std::exchange(mFunction, nullptr);
            mOwner = nullptr;
        }
        return true;
    }

    // A copy of the current function; empty when none is set.
    Function Get() const {
        std::lock_guard lock(mMutex);
        return mFunction;
    }

private:
    mutable std::mutex mMutex; // guards mFunction and mOwner; a leaf lock, never held while the function runs
    Function mFunction;
    const void* mOwner = nullptr;
};
