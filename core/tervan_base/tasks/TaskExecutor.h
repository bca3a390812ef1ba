#pragma once

#include "tervan_base/tasks/CancellationToken.h"
#include "tervan_base/tasks/RepeatableTaskHandle.h"
#include "tervan_base/tasks/TaskHandle.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace Tervan::Tasks {

namespace Detail {
class TaskExecutorInternals;
} // namespace Detail

// The thread pool. A submission wakes a sleeping worker only when there is one; busy workers look at the queue before
// they sleep. Workers take entries from one max-heap ordered by signed priority and, among equal priorities, by
// submission order (first in, first out); priority 0 is the default and negative priorities run after it. It runs
// one-shot tasks, repeatable tasks (see RepeatableTaskHandle) and cancellable tasks (see TaskHandle).
//
// An exception that escapes a task never ends a worker or the process: the worker writes one diagnostic line and goes
// on with the next entry.
//
// Shutdown (the destructor): no worker takes another entry once it has begun, even while entries are queued; tasks
// already running finish. Queued entries are destroyed at once, without being run and without waiting for the running
// tasks, which releases what they captured (a queued repeatable pass releases its hold on its task). Submissions made
// after that by tasks still running are queued and destroyed unrun as well, once those tasks have ended.
//
// Lock order: the queue mutex is the innermost lock of the system's task machinery. A repeatable task's mutex is held
// while it is taken (submitting a pass), never the other way round; no task runs under it.
//
// The executor should not be released for the last time on one of its own workers, since its destructor joins them.
// If it is, the destructor joins every other worker and detaches the calling one, which ends after its current task;
// that worker then holds the executor's internals until it ends.
class TaskExecutor {
public:
    // One worker per hardware thread (at least one when the platform reports none).
    TaskExecutor();
    // Exactly `threadCount` workers. If a worker cannot be started, the workers already started are stopped and
    // joined, and the error is rethrown.
    explicit TaskExecutor(size_t threadCount);
    ~TaskExecutor();

    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // Queues a one-shot task; any thread may submit, a running task included. An empty function is ignored.
    void SubmitTask(std::function<void()> task, int priority);
    void SubmitTask(std::function<void()> task);

    // A new repeatable task in the Idle state; nothing is queued until its first ScheduleTask. Each pass goes through
    // the queue with `priority`, except that a pass which asks for the next one while nothing of the same or a higher
    // priority waits goes on with it on the same worker (the queue would hand it straight back). `pass` must not be
    // empty.
    RepeatableTaskHandle CreateRepeatableTask(std::function<void(const RepeatableTaskHandle&)> pass, int priority);
    RepeatableTaskHandle CreateRepeatableTask(std::function<void(const RepeatableTaskHandle&)> pass);

    // Queues a task that can be cancelled before it starts and is told of a cancellation through its token while it
    // runs. `task` must not be empty.
    TaskHandle SubmitCancellableTask(std::function<void(CancellationToken)> task, int priority);
    TaskHandle SubmitCancellableTask(std::function<void(CancellationToken)> task);

private:
    std::shared_ptr<Detail::TaskExecutorInternals> mInternals;
};

} // namespace Tervan::Tasks
