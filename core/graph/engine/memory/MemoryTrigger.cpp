#include "graph/engine/memory/MemoryTrigger.h"

#include <atomic>
#include <limits>

namespace Tervan::Graph {

namespace {
std::atomic<uint32_t> gNextTriggerId{1};
} // namespace

MemoryTrigger::MemoryTrigger(const Configuration& configuration)
    : mId(gNextTriggerId.fetch_add(1, std::memory_order_relaxed)),
      mStep(configuration.mStep),
      mCallback(configuration.mCallback) {}

int64_t MemoryTrigger::Add(int64_t delta) {
    int64_t oldValue = 0;
    int64_t newValue = 0;
    uint64_t sequence = 0;
    {
        std::lock_guard lock(mMutex);
        oldValue = mValue;
        // Saturates rather than overflows: a figure near the limit stays there instead of turning negative.
        if (__builtin_add_overflow(oldValue, delta, &newValue)) {
            newValue = delta > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
        mValue = newValue;
        if (newValue == oldValue) {
            return oldValue;
        }
        // Truncating division: every count from -(step - 1) to step - 1 lies in one step.
        if (oldValue / mStep == newValue / mStep && newValue != 0) {
            return oldValue;
        }
        sequence = ++mSequence;
    }
    mCallback(*this, sequence, static_cast<uint64_t>(newValue));
    return oldValue;
}

} // namespace Tervan::Graph
