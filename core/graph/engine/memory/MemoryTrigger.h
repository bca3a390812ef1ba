#pragma once

#include "tervan_base/sync/RankedMutex.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace Tervan::Graph {

namespace Detail {
class MemoryManagerInternals;
} // namespace Detail

// Follows one component's memory use and calls back only when the byte count moves into another step or returns to
// zero, so the component can report every small change cheaply. Created by MemoryManager::CreateMemoryTrigger.
class MemoryTrigger {
public:
    struct Configuration {
        // Called with the trigger, the new sequence number and the new count, on the thread whose Add caused it and
        // outside the trigger's lock.
        std::function<void(const MemoryTrigger& trigger, uint64_t sequence, uint64_t value)> mCallback;
        // The step in bytes; greater than 0.
        int64_t mStep = 0;
    };

    MemoryTrigger(const MemoryTrigger&) = delete;
    MemoryTrigger& operator=(const MemoryTrigger&) = delete;

    // Changes the count by `delta` and returns the count before the change. The count saturates at the limits of
    // int64_t. Calls back when the count leaves its step
    // (counts from -(step - 1) to step - 1 share one) or becomes exactly 0. A later change always carries a higher
    // sequence number, although callbacks of concurrent calls may run in either order. Exceptions from the callback
    // propagate; the count and the sequence keep their new values. Call without holding a lock the callback takes.
    int64_t Add(int64_t delta);

    uint32_t GetId() const { return mId; }

private:
    friend class Detail::MemoryManagerInternals;

    explicit MemoryTrigger(const Configuration& configuration);

    const uint32_t mId;
    uint64_t mSequence = 0;
    const int64_t mStep;
    int64_t mValue = 0;
    const std::function<void(const MemoryTrigger&, uint64_t, uint64_t)> mCallback;
    // Guards mSequence and mValue; a leaf lock, never held while calling back.
    RankedMutex mMutex{LockRank::kMemoryTrigger};
};

} // namespace Tervan::Graph
