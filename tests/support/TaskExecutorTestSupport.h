#pragma once

// Helpers for the task executor suites: holding a one-worker pool busy, and waiting until it has run what was queued.

#include "tervan_base/tasks/TaskExecutor.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <latch>
#include <memory>
#include <thread>

namespace TaskExecutorTestSupport {

// Keeps one worker busy with a top-priority task until Open (or destruction), so that entries queue up behind it.
class WorkerGate {
public:
    explicit WorkerGate(Tervan::Tasks::TaskExecutor& executor) : mState(std::make_shared<State>()) {
        executor.SubmitTask(
            [state = mState] {
                state->mStarted.count_down();
                state->mRelease.wait();
            },
            INT_MAX);
        mState->mStarted.wait();
    }
    ~WorkerGate() { Open(); }

    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    void Open() {
        if (!mOpened) {
            mOpened = true;
            mState->mRelease.count_down();
        }
    }

private:
    struct State {
        std::latch mStarted{1};
        std::latch mRelease{1};
    };
    std::shared_ptr<State> mState;
    bool mOpened = false;
};

// Waits for a bottom-priority task: on a one-worker pool it runs only once nothing else is queued, including the
// passes that repeatable tasks keep re-queueing at higher priorities.
inline void Drain(Tervan::Tasks::TaskExecutor& executor) {
    auto done = std::make_shared<std::latch>(1);
    executor.SubmitTask([done] { done->count_down(); }, INT_MIN);
    done->wait();
}

// Counts a latch down when destroyed: shows when what a queue entry captured is released.
struct CountDownOnDestruction {
    explicit CountDownOnDestruction(std::latch& latch) : mLatch(latch) {}
    ~CountDownOnDestruction() { mLatch.count_down(); }
    CountDownOnDestruction(const CountDownOnDestruction&) = delete;
    CountDownOnDestruction& operator=(const CountDownOnDestruction&) = delete;
    std::latch& mLatch;
};

// Watches a flag that another thread sets when a blocking call returns, for `window`: a call that should still be
// blocked must not return meanwhile. Only a broken wait can make this false, so the window merely sets how surely such
// a fault is seen; it never makes a correct build fail.
inline bool StaysFalseFor(const std::atomic<bool>& flag, std::chrono::milliseconds window) {
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        if (flag.load()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !flag.load();
}

} // namespace TaskExecutorTestSupport
