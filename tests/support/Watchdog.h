#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

// Ends the test program with a message when the scope is not left in time, so a deadlock fails a test instead of
// hanging the run. A test that reports its steps with Progress() is ended only when `limit` passes without one: on a
// busy machine a long stress may take far longer than the limit in all, while a lost wake-up stops it for good.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = std::chrono::seconds(60), std::string what = "test");
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The test has moved forward: the limit counts again from here. Cheap enough to call for every step.
    void Progress() const { mSteps.fetch_add(1, std::memory_order_relaxed); }

private:
    std::mutex mMutex;  // guards mDone
    std::condition_variable mChanged;
    bool mDone = false;
    mutable std::atomic<uint64_t> mSteps{0};
    std::thread mThread;
};

// Whether `ready` came true within `limit`, polled every 2 ms; each success counts as the watchdog's progress.
template <typename Predicate>
bool WaitFor(Predicate&& ready, const Watchdog& watchdog, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    watchdog.Progress();
    return true;
}

} // namespace TestSupport
