#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace TestSupport {

// How long the threads of a process waited for a core while they could run: the scheduler's run-queue delay of each
// (/proc/<pid>/task/<tid>/schedstat), sampled every `period` from the moment this is made until the process is reaped
// or this ends. A test that bounds how long a process took leaves that time out, and so measures the process, not the
// busy machine it ran on.
class ThreadRunDelays {
public:
    using Clock = std::chrono::steady_clock;

    explicit ThreadRunDelays(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(20));
    ~ThreadRunDelays();
    ThreadRunDelays(const ThreadRunDelays&) = delete;
    ThreadRunDelays& operator=(const ThreadRunDelays&) = delete;

    // The time the process's threads waited for a core between `from` and `to`, summed over the threads but those in
    // `except`: from the last sample at or before `from` to the first at or after `to` (or the last one taken), so
    // that it leaves out no wait within those times. A thread that ended counts with its waits up to its last sample.
    std::chrono::nanoseconds Between(Clock::time_point from,
                                     Clock::time_point to,
                                     const std::set<pid_t>& except = {}) const;

private:
    struct Sample {
        Clock::time_point mBegan;         // when its reading began
        Clock::time_point mTime;          // when its reading was done
        std::map<pid_t, int64_t> mDelays; // every thread seen so far, its run-queue delay in ns when last read
    };

    void Run(pid_t pid, std::chrono::milliseconds period);

    mutable std::mutex mMutex; // guards the members below; taken alone
    std::condition_variable mStopping;
    bool mStop = false;
    std::vector<Sample> mSamples;
    std::thread mThread;
};

} // namespace TestSupport
