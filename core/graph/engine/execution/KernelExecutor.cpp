// The kernel executor and its internals: node workers as repeatable tasks of the pool.

#include "graph/engine/execution/KernelExecutor.h"

#include "graph/engine/execution/detail/KernelExecutorInternals.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

namespace Detail {

namespace {

// The pass a pool thread is running, so that an executor asked to stop that very task from inside it does not wait for
// itself. The pass owns this record on its stack.
struct RunningPass {
    const KernelExecutorInternals::Task* task = nullptr;
    bool releaseAfterPass = false; // set when the task was dropped from inside this pass
};

thread_local RunningPass* tRunningPass = nullptr;

// The calling thread's record when it is running a pass of `task`.
RunningPass* OwnRunningPass(const KernelExecutorInternals::Task& task) {
    return tRunningPass != nullptr && tRunningPass->task == &task ? tRunningPass : nullptr;
}

// A task dropped from inside its own pass cannot be stopped (Stop would wait for the calling pass). Pausing it lets the
// pass end in Idle, and nothing schedules it again since it has left mTasks (or the executor is going); the pass then
// releases its share of the task, which breaks the task's cycle with its pass function.
void RetireFromOwnPass(const KernelExecutorInternals::Task& task, RunningPass& pass) {
    task.handle.Pause();
    pass.releaseAfterPass = true;
}

// One pass of a worker: calls it, marked as this thread's running pass. The pass function holds a share of its task
// and drops it at the end of a pass that retired the task.
std::function<void(const Tasks::RepeatableTaskHandle&)> MakePass(std::shared_ptr<KernelExecutorInternals::Task> task) {
    return [task = std::move(task)](const Tasks::RepeatableTaskHandle&) mutable {
        RunningPass pass{task.get()};
        RunningPass* const outer = std::exchange(tRunningPass, &pass);
        try {
            task->worker();
        } catch (...) {
            tRunningPass = outer;
            if (pass.releaseAfterPass) {
                task.reset();
            }
            throw; // the pool logs it and goes on
        }
        tRunningPass = outer;
        if (pass.releaseAfterPass) {
            task.reset();
        }
    };
}

// The pool's signed 32-bit priority: the low 32 bits of the executor priority.
int ToPoolPriority(uint64_t priority) {
    return static_cast<int32_t>(static_cast<uint32_t>(priority));
}

std::shared_ptr<Tasks::TaskExecutor> TakeTaskExecutor(const DependencyInjector& injector) {
    auto executor = RequireProvider<TaskExecutorProvider>(injector)->GetTaskExecutor();
    TERVAN_ASSERT(executor != nullptr);
    return executor;
}

} // namespace

KernelTask::KernelTask(TaskId taskId, std::function<void()>&& taskWorker, uint64_t taskPriority, EnableTask taskEnabled)
    : id(taskId), worker(std::move(taskWorker)), priority(taskPriority), enabled(taskEnabled) {}

void KernelTask::SetWanted(bool wanted) {
    std::lock_guard lock(mMutex);
    if (wanted == mWanted) {
        return;
    }
    mWanted = wanted;
    if (mParked) {
        return; // neither queued nor running passes of its own accord
    }
    if (wanted) {
        handle.ScheduleTask();
    } else {
        handle.Pause(); // does not wait for a running pass
    }
}

void KernelTask::Park() {
    std::lock_guard lock(mMutex);
    if (mParked) {
        return;
    }
    mParked = true;
    if (mWanted) {
        handle.Pause();
    }
}

void KernelTask::Wake() {
    std::lock_guard lock(mMutex);
    if (!mParked) {
        return;
    }
    mParked = false;
    if (mWanted) {
        handle.ScheduleTask();
    }
}

KernelExecutorInternals::KernelExecutorInternals(const DependencyInjector& injector)
    : mTaskExecutor(TakeTaskExecutor(injector)) {}

KernelExecutorInternals::~KernelExecutorInternals() {
    StopAllWorkers();
}

std::unique_ptr<KernelWorkerHandle> KernelExecutorInternals::RegisterKernelWorker(std::function<void()>&& worker,
                                                                                  uint64_t priority,
                                                                                  EnableTask enable) {
    std::lock_guard lock(mMutex);
    const TaskId id = mNextId++;
    auto task = std::make_shared<Task>(id, std::move(worker), priority, enable);
    // Everything that allocates comes before the pass function, which forms the task's cycle: once it exists, the task
    // must reach mTasks so that it is stopped one day.
    TaskMap entry;
    entry.emplace(priority, task);
    std::unordered_map<TaskId, TaskMap::iterator> indexEntry;
    indexEntry.emplace(id, TaskMap::iterator{});
    mIndex.reserve(mIndex.size() + 1);
    std::unique_ptr<KernelWorkerHandle> handle(new KernelWorkerHandle(id, weak_from_this(), task));
    task->handle = mTaskExecutor->CreateRepeatableTask(MakePass(task), ToPoolPriority(priority));
    auto indexNode = indexEntry.extract(indexEntry.begin());
    indexNode.mapped() = mTasks.insert(entry.extract(entry.begin())); // after the entries of the same priority
    mIndex.insert(std::move(indexNode));
    if (enable == EnableTask::Enabled) {
        task->SetWanted(!mPaused);
        ++mEnabledCount;
    }
    return handle;
}

void KernelExecutorInternals::EnableKernelWorker(TaskId id, EnableTask enable) {
    std::lock_guard lock(mMutex);
    const auto found = FindLocked(id);
    if (found == mTasks.end()) {
        return;
    }
    Task& task = *found->second;
    if (enable == EnableTask::Enabled) {
        if (task.enabled != EnableTask::Enabled) {
            task.SetWanted(!mPaused);
            ++mEnabledCount;
            task.enabled = EnableTask::Enabled;
        }
    } else if (task.enabled == EnableTask::Enabled) {
        task.SetWanted(false); // does not wait for a running pass
        --mEnabledCount;
        task.enabled = EnableTask::Disabled;
    }
}

void KernelExecutorInternals::SetKernelWorkerPriority(TaskId id, uint64_t priority) {
    std::lock_guard lock(mMutex);
    const auto found = FindLocked(id);
    if (found == mTasks.end()) {
        throw std::runtime_error("TaskId not found in mTasks");
    }
    auto node = mTasks.extract(found);
    node.key() = priority;
    node.mapped()->priority = priority;
    mIndex.at(id) = mTasks.insert(std::move(node)); // after the entries that already have this priority
}

void KernelExecutorInternals::UnregisterKernelWorker(TaskId id) {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(mMutex);
        const auto found = FindLocked(id);
        if (found == mTasks.end()) {
            throw std::runtime_error("Unknown TaskId provided to UnregisterKernelWorker");
        }
        task = std::move(found->second);
        mTasks.erase(found);
        mIndex.erase(id);
        if (task->enabled == EnableTask::Enabled) {
            task->SetWanted(false);
            --mEnabledCount;
        }
        if (RunningPass* const pass = OwnRunningPass(*task)) {
            RetireFromOwnPass(*task, *pass);
            return;
        }
    }
    task->handle.Stop(); // waits for a running pass; afterwards the worker never runs again
    // Releasing `task` here frees the worker, outside the mutex.
}

void KernelExecutorInternals::PauseAllWorkers() {
    std::lock_guard lock(mMutex);
    mPaused = true;
    for (const auto& [priority, task] : mTasks) {
        if (task->enabled == EnableTask::Enabled) {
            task->SetWanted(false);
        }
    }
}

void KernelExecutorInternals::ResumeAllWorkers() {
    std::lock_guard lock(mMutex);
    mPaused = false;
    for (const auto& [priority, task] : mTasks) {
        if (task->enabled == EnableTask::Enabled) {
            task->SetWanted(true);
        }
    }
}

void KernelExecutorInternals::StopAllWorkers() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mMutex);
        tasks.reserve(mTasks.size());
        for (const auto& [priority, task] : mTasks) {
            // A wake-up arriving from now on leaves it alone.
            task->SetWanted(false);
            tasks.push_back(task);
        }
    }
    for (const auto& task : tasks) {
        if (RunningPass* const pass = OwnRunningPass(*task)) {
            RetireFromOwnPass(*task, *pass);
        } else {
            task->handle.Stop();
        }
    }
}

KernelExecutorStatus KernelExecutorInternals::GetStatus() const {
    std::lock_guard lock(mMutex);
    KernelExecutorStatus status;
    status.workers.reserve(mTasks.size());
    for (const auto& [priority, task] : mTasks) {
        const bool enabled = task->enabled == EnableTask::Enabled;
        status.workers.push_back(KernelWorkerStatus{task->id, task->priority, enabled});
        if (enabled) {
            ++status.enabledWorkers;
        }
    }
    status.paused = mPaused;
    status.enabledCount = mEnabledCount;
    return status;
}

KernelExecutorInternals::TaskMap::iterator KernelExecutorInternals::FindLocked(TaskId id) {
    const auto found = mIndex.find(id);
    return found == mIndex.end() ? mTasks.end() : found->second;
}

} // namespace Detail

KernelExecutor::KernelExecutor(DependencyInjector injector)
    : mInternals(std::make_shared<Detail::KernelExecutorInternals>(injector)) {}

KernelExecutor::~KernelExecutor() = default;

std::unique_ptr<KernelWorkerHandle> KernelExecutor::RegisterKernelWorker(std::function<void()>&& worker,
                                                                         uint64_t priority,
                                                                         EnableTask enable) {
    return mInternals->RegisterKernelWorker(std::move(worker), priority, enable);
}

void KernelExecutor::PauseAllWorkers() {
    mInternals->PauseAllWorkers();
}

void KernelExecutor::ResumeAllWorkers() {
    mInternals->ResumeAllWorkers();
}

} // namespace Tervan::Graph
