/*
 * Spaces out the starts of functions, running them on the caller's thread or on one worker. Call
 * decides under the mutex: it stamps mLastRun and runs the function after unlocking, or fills the
 * pending slot and wakes the worker. ThreadFunc waits for the slot to fill and for the interval to
 * pass, then stamps, empties the slot and runs.
 */
#include "tervan_base/tasks/FunctionThrottler.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"

#include <utility>

namespace Tervan::Helpers {

namespace {

int64_t SystemNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::sys_time<std::chrono::nanoseconds> ToTimePoint(int64_t nanoseconds) {
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(nanoseconds));
}

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

} // namespace

FunctionThrottler::FunctionThrottler(std::chrono::milliseconds interval) : mInterval(interval.count()) {
    // Started last, once every member it reads exists.
    mThread = std::thread([this] { ThreadFunc(); });
}

FunctionThrottler::~FunctionThrottler() {
    Stop();
    mPending = nullptr;
}

void FunctionThrottler::Call(const std::function<void()>& function) {
    {
        std::lock_guard lock(mMutex);
        if (mStop) {
            return;
        }
        const int64_t now = SystemNow();
        // With an interval of 100 ms, a call 30 ms after the last start is deferred and one at 100
        // ms runs directly.
        if (now - mLastRun < mInterval * kNanosecondsPerMillisecond) {
            mPending = function;
            mCondition.notify_all();
            return;
        }
        mPending = nullptr;
        // Stamped before unlocking, so a call that arrives while the function runs is already
        // measured against this start.
        mLastRun = now;
    }
    function();
}

void FunctionThrottler::Stop() {
    {
        std::lock_guard lock(mMutex);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        mStop = true;
    }
    mCondition.notify_all();
    // False once an earlier Stop has joined, which lets the destructor call Stop again.
    if (mThread.joinable()) {
        mThread.join();
    }
}

void FunctionThrottler::ThreadFunc() {
    const AlternateSignalStack signalStack;
    const int64_t interval = mInterval * kNanosecondsPerMillisecond;
    for (;;) {
        std::function<void()> function;
        {
            std::unique_lock lock(mMutex);
            if (!mPending) {
                mCondition.wait(lock, [this] { return mPending || mStop; });
                if (mStop) {
                    return;
                }
            } else {
                if (mStop) {
                    return;
                }
                const int64_t lastRun = mLastRun;
                const int64_t due = lastRun + interval;
                for (;;) {
                    // A replacement of the pending function also wakes this wait; the due time
                    // stays the same, so the loop resumes waiting.
                    mCondition.wait_until(lock, ToTimePoint(due));
                    if (mStop) {
                        return;
                    }
                    // Go on once the time has come, or when a direct run has moved the last run.
                    if (!mPending || SystemNow() >= due || mLastRun != lastRun) {
                        break;
                    }
                }
                // A direct run in Call took the pending function's place.
                if (!mPending) {
                    continue;
                }
            }
            // A function that has just filled the empty slot usually came too soon, so the loop
            // starts over and takes the timed wait. The same happens when a direct run moved
            // mLastRun and a later call refilled the slot.
            if (SystemNow() - mLastRun < interval) {
                continue;
            }
            function = std::move(mPending);
            // A moved-from std::function has an unspecified value, so the slot is emptied
            // explicitly.
            mPending = nullptr;
            mLastRun = SystemNow();
        }
        if (function) {
            // An exception leaving the thread's function would terminate the process.
            try {
                function();
            } catch (...) {
                TERVAN_LOG("Exception thrown from throttled function");
            }
        }
    }
}

} // namespace Tervan::Helpers
