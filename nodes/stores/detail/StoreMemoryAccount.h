#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace Tervan::Graph::Detail {

// The part of a store that its collection's callbacks reach: the node's memory-usage callback. The collection holds
// only a weak link to it, so a callback that runs after the store is gone (a reader released on another thread, or
// an interface that keeps the collection) changes nothing, and losing the last link inside a callback destroys no
// more than this account.
class StoreMemoryAccount {
public:
    void SetCallback(std::function<void(int64_t)> callback) {
        std::lock_guard lock(mMutex);
        mCallback = std::move(callback);
    }

    // Reports a change of the bytes the store holds. Called under the collection's locks; the node's callback only
    // queues an update and never calls back into the collection.
    void Change(int64_t bytes) {
        std::lock_guard lock(mMutex);
        if (mCallback) {
            mCallback(bytes);
        }
    }

private:
    // Guards mCallback; taken last, after the collection and table mutexes.
    std::mutex mMutex;
    std::function<void(int64_t)> mCallback;
};

} // namespace Tervan::Graph::Detail
