#pragma once

#include "graph/engine/execution/KernelWorkerHandle.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/tasks/RepeatableTaskHandle.h"
#include "tervan_base/tasks/TaskExecutor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Tervan::Graph {

// One registered worker, as GetStatus sees it.
struct KernelWorkerStatus {
    TaskId id = 0;
    uint64_t priority = 0;
    bool enabled = false;
};

// A snapshot of a kernel executor.
struct KernelExecutorStatus {
    std::vector<KernelWorkerStatus> workers; // in the executor's order: by priority, then by time of (re)insertion
    uint64_t enabledWorkers = 0;             // entries of `workers` that are enabled
    bool paused = false;
    uint64_t enabledCount = 0; // the executor's running count, which must equal enabledWorkers
};

namespace Detail {

// One registered worker of a kernel executor.
//
// Its repeatable task is queued or running exactly while the worker is wanted (enabled, and the executor not paused)
// and not parked. Parking is the worker's own idle state, apart from enabling: a node whose inputs are empty parks its
// worker from inside the pass, and an input that turns non-empty wakes it, neither of them through the executor's
// lock, its enabled count or any other worker. A park outlasts disabling and pausing, and a wake while disabled or
// paused is kept for when the worker is wanted again.
struct KernelTask {
    KernelTask(TaskId taskId, std::function<void()>&& taskWorker, uint64_t taskPriority, EnableTask taskEnabled);

    // Schedules or pauses the repeatable task when `wanted` changes and the worker is not parked. The caller holds the
    // executor's mutex.
    void SetWanted(bool wanted);
    void Park();
    void Wake();

    const TaskId id;
    const std::function<void()> worker; // called only by the pass
    uint64_t priority;                  // its key in mTasks; under the executor's mutex
    EnableTask enabled;                 // under the executor's mutex
    Tasks::RepeatableTaskHandle handle; // set at registration, before any pass can run

private:
    // Guards mWanted and mParked and makes each change of them one step with the matching ScheduleTask or Pause. Taken
    // after the executor's mutex (or alone, with a dispatch, dock or forwarding lock held), before the repeatable
    // task's mutex.
    RankedMutex mMutex{LockRank::kKernelWorker};
    bool mWanted = false;
    bool mParked = false;
};

// The kernel executor's state, shared by the KernelExecutor and reached weakly by the KernelWorkerHandles.
//
// Every registered worker is a Task, held by mTasks and by the pass function of its repeatable task, which the Task
// holds in turn: Stop (which destroys the pass function) breaks that cycle, so every Task is stopped before it is
// released, by UnregisterKernelWorker or by the destructor. The one exception is a Task unregistered (or an executor
// destroyed) from within that Task's own pass: Stop would wait for the very pass that calls it, so the task is paused
// instead (nothing can schedule it again once it is out of mTasks) and its pass releases its own share when it ends.
//
// Lock order: mMutex before a repeatable task's mutex (ScheduleTask, Pause) before the pool's queue mutex. Stop, which
// waits for a running pass, is never called with mMutex held, since a pass may call into the executor.
class KernelExecutorInternals : public std::enable_shared_from_this<KernelExecutorInternals> {
public:
    using Task = KernelTask;

    // Takes the pool from the injector's TaskExecutorProvider ("Unable to obtain desired interface" when missing).
    explicit KernelExecutorInternals(const DependencyInjector& injector);
    // Stops every worker, waiting for the passes that are running (but not for the caller's own pass).
    ~KernelExecutorInternals();

    KernelExecutorInternals(const KernelExecutorInternals&) = delete;
    KernelExecutorInternals& operator=(const KernelExecutorInternals&) = delete;

    std::unique_ptr<KernelWorkerHandle> RegisterKernelWorker(std::function<void()>&& worker,
                                                             uint64_t priority,
                                                             EnableTask enable);
    // An id that is not registered is ignored.
    void EnableKernelWorker(TaskId id, EnableTask enable);
    // Throws std::runtime_error "TaskId not found in mTasks" for an id that is not registered.
    void SetKernelWorkerPriority(TaskId id, uint64_t priority);
    // Waits for a running pass of the worker (unless called from that pass), after which the worker never runs again.
    // Throws std::runtime_error "Unknown TaskId provided to UnregisterKernelWorker" for an id that is not registered.
    void UnregisterKernelWorker(TaskId id);
    void PauseAllWorkers();
    void ResumeAllWorkers();
    KernelExecutorStatus GetStatus() const;

private:
    using TaskMap = std::multimap<uint64_t, std::shared_ptr<Task>>;

    // The teardown: stops every task in mTasks order, each waiting for its running pass. Leaves the tasks in mTasks;
    // no worker may be enabled or resumed afterwards.
    void StopAllWorkers();

    // The caller holds mMutex.
    TaskMap::iterator FindLocked(TaskId id);

    const std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    // Guards mTasks (and each Task's priority and enabled), mNextId, mEnabledCount and mPaused. Outermost of the
    // executor's locks: held while a repeatable task's mutex (and through it the pool's queue mutex) is taken.
    mutable RankedMutex mMutex{LockRank::kKernelExecutor};
    TaskMap mTasks; // ascending priority; equal priorities in insertion order
    // Where each registered id stands in mTasks: enabling and disabling run on every pipe-state change and must not
    // walk all workers.
    std::unordered_map<TaskId, TaskMap::iterator> mIndex;
    TaskId mNextId = 0;
    uint64_t mEnabledCount = 0;
    bool mPaused = false;
};

} // namespace Detail
} // namespace Tervan::Graph
