#pragma once

#include "graph/engine/execution/KernelWorkerHandle.h"
#include "tervan_base/DependencyInjector.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Tervan::Graph {

namespace Detail {
class KernelExecutorInternals;
} // namespace Detail

// Runs the nodes' workers on the task pool. Each worker becomes a repeatable task of the pool: while enabled it runs
// pass after pass, each pass going back through the queue; disabled, it runs no further pass. Nodes switch their
// worker on and off through its KernelWorkerHandle whenever their input pipe states change.
//
// Shared through a shared pointer (the provider holds it). Releasing the last share stops every worker, waiting for
// the passes that are running; a pass of one of its own workers may release it (that pass is not waited for, see
// KernelWorkerHandle's destructor).
class KernelExecutor {
public:
    // Takes the task pool from the injector's TaskExecutorProvider; throws TervanException "Unable to obtain desired
    // interface" when there is none.
    explicit KernelExecutor(DependencyInjector injector);
    ~KernelExecutor();

    KernelExecutor(const KernelExecutor&) = delete;
    KernelExecutor& operator=(const KernelExecutor&) = delete;

    // Registers `worker` (one pass of a node's kernel). `priority` orders the worker in the executor, and its low
    // 32 bits, as a signed number, are the pool priority of every pass. An Enabled worker is scheduled at once unless
    // the executor is paused.
    std::unique_ptr<KernelWorkerHandle> RegisterKernelWorker(std::function<void()>&& worker,
                                                             uint64_t priority,
                                                             EnableTask enable);

    // Suspends every enabled worker after its running pass, keeping it enabled; while paused, enabling a worker counts
    // it but schedules nothing. Never waits for a pass.
    void PauseAllWorkers();
    // Schedules every enabled worker again.
    void ResumeAllWorkers();

private:
    std::shared_ptr<Detail::KernelExecutorInternals> mInternals;
};

} // namespace Tervan::Graph
