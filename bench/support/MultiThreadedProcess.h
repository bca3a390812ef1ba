#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace VelocoreBench {

// glibc locks and unlocks a mutex without atomic instructions for as long as the process has a single thread, and
// never again once a second one has started. The engine always runs beside its task pool, so a benchmark program
// whose first benchmarks would otherwise run alone keeps one idle thread from start to end: every figure, the
// baselines' included, is then taken the way the product runs.
class MultiThreadedProcess {
public:
    MultiThreadedProcess()
        : mThread([this] {
              std::unique_lock lock(mMutex);
              mWake.wait(lock, [this] { return mDone; });
          }) {}
    ~MultiThreadedProcess() {
        {
            std::lock_guard lock(mMutex);
            mDone = true;
        }
        mWake.notify_one();
        mThread.join();
    }
    MultiThreadedProcess(const MultiThreadedProcess&) = delete;
    MultiThreadedProcess& operator=(const MultiThreadedProcess&) = delete;

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mDone = false;
    std::thread mThread; // last: it uses the members above
};

} // namespace VelocoreBench
