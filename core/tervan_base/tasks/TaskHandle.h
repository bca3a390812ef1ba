#pragma once

#include "tervan_base/tasks/TaskStatus.h"

#include <chrono>
#include <memory>

namespace Tervan::Tasks {

namespace Detail {
struct TaskHandleInternals;
} // namespace Detail

// Controls one cancellable task submitted with `TaskExecutor::SubmitCancellableTask`. Copies share the task.
class TaskHandle {
public:
    explicit TaskHandle(std::shared_ptr<Detail::TaskHandleInternals> internals);

    // Cancels the task if it has not started (its function will never be called and the status becomes
    // Cancelled), and sets its token in every case, so a running task sees IsCancelled() become true.
    void Cancel();

    // Waits at most `timeout`, measured against the system clock, for the task's status. Returns Pending when the
    // wait timed out; otherwise takes the status (Cancelled or Completed) out of the handle. The status is taken
    // once: a later call throws std::future_error (no_state). Not for two threads at once on one task.
    TaskStatus WaitFor(std::chrono::nanoseconds timeout);

private:
    std::shared_ptr<Detail::TaskHandleInternals> mInternals;
};

} // namespace Tervan::Tasks
