/*
 * Forwards calls to a worker by two routes: unregistering, enabling and priority changes go by id
 * through the executor, while Park and Wake go straight to the task. Each call first locks a weak
 * pointer, which keeps the target alive until the call returns.
 */
#include "graph/engine/execution/KernelWorkerHandle.h"

#include "graph/engine/execution/detail/KernelExecutorInternals.h"

#include <utility>

namespace Tervan::Graph {

KernelWorkerHandle::KernelWorkerHandle(TaskId id,
                                       std::weak_ptr<Detail::KernelExecutorInternals> executor,
                                       std::weak_ptr<Detail::KernelTask> task)
    : mId(id), mExecutor(std::move(executor)), mTask(std::move(task)) {}

KernelWorkerHandle::~KernelWorkerHandle() {
    // A handle unregisters its worker exactly once, so the id is always known here.
    if (const auto executor = mExecutor.lock()) {
        // An unknown id would make this call throw, and an exception leaving a destructor
        // terminates the program.
        executor->UnregisterKernelWorker(mId);
    }
}

void KernelWorkerHandle::Enable(EnableTask enable) {
    if (const auto executor = mExecutor.lock()) {
        executor->EnableKernelWorker(mId, enable);
    }
}

void KernelWorkerHandle::SetPriority(uint64_t priority) {
    if (const auto executor = mExecutor.lock()) {
        executor->SetKernelWorkerPriority(mId, priority);
    }
}

void KernelWorkerHandle::Park() {
    if (const auto task = mTask.lock()) {
        task->Park();
    }
}

void KernelWorkerHandle::Wake() {
    if (const auto task = mTask.lock()) {
        task->Wake();
    }
}

} // namespace Tervan::Graph
