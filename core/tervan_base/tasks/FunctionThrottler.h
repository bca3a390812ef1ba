#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Tervan::Helpers {

// Limits how often a function runs: at most one run starts per interval (measured by the system clock, from the
// start of the previous run). A call that is due runs at once on the calling thread; one that comes too soon becomes
// the pending function, replacing any pending before it, and runs on the throttler's thread once the interval has
// passed. Runs are not serialised: a run longer than the interval may overlap the next one.
class FunctionThrottler {
public:
    explicit FunctionThrottler(std::chrono::milliseconds interval);
    // Stops the worker; a pending function is discarded without running.
    ~FunctionThrottler();

    FunctionThrottler(const FunctionThrottler&) = delete;
    FunctionThrottler& operator=(const FunctionThrottler&) = delete;

    // Runs `function` (callable) now, or keeps a copy of it as the pending function. An exception from a direct run
    // reaches the caller; one from a deferred run is logged. Ignored after Stop().
    void Call(const std::function<void()>& function);

    // Ends the worker thread; later calls are ignored and a pending function never runs. Must not be called from a
    // deferred function, which runs on the thread it joins.
    void Stop();

private:
    void ThreadFunc();

    std::thread mThread;
    std::function<void()> mPending; // the single slot for a deferred call; empty when none
    // Guards mPending, mStop and mLastRun. Innermost: never held while a function runs.
    std::mutex mMutex;
    std::condition_variable mCondition;
    int64_t mInterval; // milliseconds
    bool mStop = false;
    int64_t mLastRun = 0; // system clock, nanoseconds since the epoch, stamped when a run starts
};

} // namespace Tervan::Helpers
