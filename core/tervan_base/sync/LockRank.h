#pragma once

#include <cstdint>

namespace Tervan {

// The place of a mutex in the system's lock order (see RankedMutex): a thread only ever takes a lock of higher rank
// than every lock it holds. Outer locks have low ranks. The gaps leave room for the subsystems still to come; a new
// lock takes the rank of where it stands among these, and a lock nothing else is taken under goes just below
// kWorkingTokenNotifier.
enum class LockRank : uint16_t {
    // A store's notification lock, held while its subscribers run (they may lock anything below).
    kStoreNotification = 100,
    // The graph server's instances lock, then its publication lock: a graph store's subscriber publishes under them,
    // and the server dispatches into a graph store under them.
    kServerInstances = 200,
    kServerPublication = 210,
    // The dispatch lock of a graph's store (the root node), then of a child node's store: a graph's thunks dispatch
    // into its children, never the other way round.
    kGraphStoreDispatch = 300,
    kNodeStoreDispatch = 310,
    // A store's thunk table and reducer list, each taken alone inside its dispatch lock.
    kStoreThunks = 320,
    kStoreReducers = 330,
    // A node kind's own lock: taken inside its node's dispatch lock, never held while it dispatches; may reach the
    // dock.
    kKernel = 400,
    // A pipe dock's port maps, then a compound pipe's source, then its forwarding. Forwarding locks nest along a chain
    // of pipes in the direction of the data, which the ranks cannot tell apart: that one rank may be taken again. (A
    // pipe's own ends take EndLocks, under which nothing else is locked.)
    kPipeDock = 500,
    kCompoundPipe = 510,
    kForwarding = 520,
    // A callback registry, held while an unregistration waits for the tokens of its callback.
    kCallbackRegistry = 700,
    // The kernel executor's worker table, then one worker's switch (enabled, parked), then a repeatable task's state;
    // the pool's queue comes after them. A worker's switch is also taken alone, by whoever wakes a parked worker.
    kKernelExecutor = 800,
    kKernelWorker = 805,
    kRepeatableTask = 810,
    // A node's memory accounting: the sampling of its queued pipe bytes, its memory trigger, and the reporter that
    // queues the trigger's figure into the node's store.
    kPipeByteSampling = 820,
    kMemoryTrigger = 830,
    kMemoryReporter = 840,
    // A store's queue of asynchronous dispatches, then the task pool's queue.
    kStoreQueue = 850,
    kTaskQueue = 860,
    // Leaves: nothing is locked while one of them is held.
    kMemoryManager = 870,
    kGraphChildSlot = 871,
    kGraphRelease = 872,
    kServerInstanceState = 880,
    kServerConnections = 890,
    kServerThreadActivity = 895,
    // Pairs a wait for a working token with the token's release, which may happen under any lock: the innermost.
    kWorkingTokenNotifier = 900,
};

// The rank's name, for lock-order reports.
const char* LockRankName(LockRank rank) noexcept;

} // namespace Tervan
