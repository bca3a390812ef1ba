#pragma once

#include <memory>

namespace Tervan::Tasks {

namespace Detail {
class RepeatableTaskHandleInternals;
} // namespace Detail

// Controls a repeatable task: a pass function that the executor runs pass after pass, each pass going through
// the queue with the task's priority, until the task is paused or stopped. Copies control the same task; a
// default-constructed handle is empty and only serves as the target of an assignment.
//
// States and transitions (every transition under the task's mutex):
//
//   state                  ScheduleTask          Pause                  Stop                 end of a pass
//   Idle                   Queued, pass queued   -                      Stopped              (no pass runs)
//   Queued                 -                     Idle                   Stopped              (pass starts: Running)
//   Running                -                     RunningPauseRequested  Stopped, waits       Queued, next pass
//   RunningPauseRequested  Running               -                      Stopped, waits       Idle
//   Stopped                -                     -                      -, no wait           wakes the Stop
//
// A pass starts only if it finds the task Queued (otherwise it is stale and does nothing), so two passes of one task
// never run at once. A pass whose function throws is logged and still applies its end-of-pass transition.
//
// Lock order: the task mutex is held while the executor's queue mutex is taken (submitting a pass); the executor never
// takes a task mutex while holding its queue mutex. A task does not keep its executor alive: once the executor is gone,
// ScheduleTask and the end of a pass submit nothing and the task stays Queued.
class RepeatableTaskHandle {
public:
    RepeatableTaskHandle() noexcept = default;
    explicit RepeatableTaskHandle(std::shared_ptr<Detail::RepeatableTaskHandleInternals> internals) noexcept;

    // Asks for one more pass. Never waits for a pass. May be called from the task's own pass function.
    void ScheduleTask() const;

    // Asks the task to stop being re-queued. Never waits. May be called from the task's own pass function.
    void Pause() const;

    // Ends the task for good and destroys its pass function; waits while a pass of it is running. Must not be called
    // from the task's own pass function (it would wait for itself), nor with a lock held that a pass needs.
    void Stop() const;

private:
    friend class Detail::RepeatableTaskHandleInternals;

    std::shared_ptr<Detail::RepeatableTaskHandleInternals> mInternals;
};

} // namespace Tervan::Tasks
