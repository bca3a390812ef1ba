#pragma once

#include <cstdint>
#include <memory>

namespace Tervan::Graph {

namespace Detail {
class KernelExecutorInternals;
struct KernelTask;
} // namespace Detail

// Identifies a worker registered with a kernel executor: 0, 1, 2, ... per executor, never reused.
using TaskId = uint64_t;

enum class EnableTask { Disabled = 0, Enabled = 1 };

// The registration of one node worker with the kernel executor, handed out by RegisterKernelWorker. It holds only a
// weak link: it keeps neither the executor nor the worker alive, and once the executor is gone every operation,
// the destructor included, does nothing.
class KernelWorkerHandle {
public:
    // Unregisters the worker. Waits while a pass of it runs on another thread, so it must not be called with a lock
    // that the pass needs. Called from the worker's own pass it cannot wait for that pass: the worker is unregistered
    // and paused at once, never runs again, and its function is released when the pass returns.
    ~KernelWorkerHandle();

    KernelWorkerHandle(const KernelWorkerHandle&) = delete;
    KernelWorkerHandle& operator=(const KernelWorkerHandle&) = delete;

    // Switches the worker on (a pass after every pass) or off (no pass after the one that may be running). Cheap and
    // idempotent; never waits for a pass, so a pass may call it on its own worker.
    void Enable(EnableTask enable);

    // Moves the worker to `priority` in the executor's order; its passes keep the pool priority it was registered with.
    void SetPriority(uint64_t priority);

    // Parks the worker, which has no work: it keeps its enabled state, but no pass starts after the one that may be
    // running until Wake, whether or not it is disabled and enabled, or the executor paused and resumed, meanwhile.
    // Called from the worker's own pass, or by whoever decided that it has no work. Takes neither the executor's lock
    // nor any other worker's.
    void Park();
    // Lets a parked worker run again: if it is enabled (and the executor not paused) its next pass is queued, or,
    // called during its last pass, that pass re-queues itself after all. Does nothing to a worker that is not parked,
    // so a wake-up per arriving record costs one small lock. Any thread may call it, under any lock of a pipe or dock.
    void Wake();

private:
    friend class Detail::KernelExecutorInternals; // the only maker of handles, one per registration

    KernelWorkerHandle(TaskId id,
                       std::weak_ptr<Detail::KernelExecutorInternals> executor,
                       std::weak_ptr<Detail::KernelTask> task);

    const TaskId mId;
    const std::weak_ptr<Detail::KernelExecutorInternals> mExecutor;
    const std::weak_ptr<Detail::KernelTask> mTask;
};

} // namespace Tervan::Graph
