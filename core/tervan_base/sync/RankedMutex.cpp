/*
 * Keeps a list of the ranked locks each thread holds and fails an assertion when a new lock would
 * break the order. RankedMutex::lock checks the list before it blocks on the inner mutex and adds
 * its entry once it has the lock; unlock removes the entry before letting go. The list is
 * thread-local, so it needs no lock of its own. The rank names are built in every configuration,
 * the bookkeeping only with the checks on.
 */
#include "tervan_base/sync/RankedMutex.h"

#include "tervan_base/diagnostics/Assert.h"

#include <cstddef>
#include <string>

namespace Tervan {

const char* LockRankName(LockRank rank) noexcept {
    switch (rank) {
        case LockRank::kStoreNotification:
            return "store notification";
        case LockRank::kServerInstances:
            return "server instances";
        case LockRank::kServerPublication:
            return "server publication";
        case LockRank::kGraphStoreDispatch:
            return "graph store dispatch";
        case LockRank::kNodeStoreDispatch:
            return "node store dispatch";
        case LockRank::kStoreThunks:
            return "store thunks";
        case LockRank::kStoreReducers:
            return "store reducers";
        case LockRank::kKernel:
            return "kernel";
        case LockRank::kPipeDock:
            return "pipe dock";
        case LockRank::kCompoundPipe:
            return "compound pipe";
        case LockRank::kForwarding:
            return "forwarding";
        case LockRank::kCallbackRegistry:
            return "callback registry";
        case LockRank::kKernelExecutor:
            return "kernel executor";
        case LockRank::kKernelWorker:
            return "kernel worker";
        case LockRank::kRepeatableTask:
            return "repeatable task";
        case LockRank::kPipeByteSampling:
            return "pipe byte sampling";
        case LockRank::kMemoryTrigger:
            return "memory trigger";
        case LockRank::kMemoryReporter:
            return "memory reporter";
        case LockRank::kStoreQueue:
            return "store queue";
        case LockRank::kTaskQueue:
            return "task queue";
        case LockRank::kMemoryManager:
            return "memory manager";
        case LockRank::kGraphChildSlot:
            return "graph child slot";
        case LockRank::kGraphRelease:
            return "graph release";
        case LockRank::kServerInstanceState:
            return "server instance state";
        case LockRank::kServerConnections:
            return "server connections";
        case LockRank::kServerThreadActivity:
            return "server thread activity";
        case LockRank::kWorkingTokenNotifier:
            return "working token notifier";
    }
    // Reached by a value that matches no enumerator. The switch has no default label, so the
    // compiler can warn when a new rank is left out.
    return "unnamed";
}

#if VELOCORE_LOCK_RANK_CHECKS

namespace {

// The ranked locks this thread holds, in the order taken. Deeper nesting than this is itself a fault.
struct HeldLocks {
    static constexpr size_t kCapacity = 32;
    // Parallel arrays: entries below mCount are in use. The addresses are compared, not
    // dereferenced.
    const void* mMutexes[kCapacity];
    LockRank mRanks[kCapacity];
    size_t mCount = 0;
};

HeldLocks& Held() {
    thread_local HeldLocks held;
    return held;
}

std::string Describe(LockRank rank) {
    return std::string(LockRankName(rank)) + " (" + std::to_string(static_cast<unsigned>(rank)) + ")";
}

} // namespace

void RankedMutex::CheckOrder() const {
    const HeldLocks& held = Held();
    // Looks at the whole list, because the last entry need not be the highest: try_lock is
    // unchecked, so a thread holding 700 may add 500 after it, and taking 510 must still fail
    // against the 700.
    for (size_t i = 0; i < held.mCount; ++i) {
        // Tested before the ranks, so that a lock allowing same-rank nesting is still refused to
        // its own holder.
        if (held.mMutexes[i] == this) {
            TERVAN_ASSERT_FAIL("Lock order: " + Describe(mRank) + " taken again by the thread that holds it");
        }
        // The lock being taken decides whether an equal rank is allowed; the setting of the held
        // one is not consulted.
        const bool allowed =
            mRank > held.mRanks[i] || (mRank == held.mRanks[i] && mNesting == SameRankNesting::Allowed);
        if (!allowed) {
            TERVAN_ASSERT_FAIL("Lock order: " + Describe(mRank) + " taken while holding " + Describe(held.mRanks[i]));
        }
    }
}

void RankedMutex::NoteLocked() const {
    HeldLocks& held = Held();
    // Tested before the write: 32 entries fit, and the 33rd fails here instead of landing past the
    // arrays.
    if (held.mCount == HeldLocks::kCapacity) {
        TERVAN_ASSERT_FAIL("Lock order: more ranked locks held at once than a thread can follow");
    }
    held.mMutexes[held.mCount] = this;
    held.mRanks[held.mCount] = mRank;
    ++held.mCount;
}

void RankedMutex::NoteUnlocked() const {
    // Usually the last one taken; a lock may also be released before locks taken after it.
    HeldLocks& held = Held();
    // The test comes before the decrement, so the unsigned index ends cleanly at 0 and an empty
    // list skips the loop.
    for (size_t i = held.mCount; i-- > 0;) {
        if (held.mMutexes[i] == this) {
            // Closes the gap and keeps the order of the rest: releasing 500 from [500, 700] leaves
            // [700].
            for (size_t j = i + 1; j < held.mCount; ++j) {
                held.mMutexes[j - 1] = held.mMutexes[j];
                held.mRanks[j - 1] = held.mRanks[j];
            }
            --held.mCount;
            return;
        }
    }
    TERVAN_ASSERT_FAIL("Lock order: " + Describe(mRank) + " released by a thread that does not hold it");
}

#endif

} // namespace Tervan
