#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

// Ends the test program with a message when the scope is not left in time, so a deadlock fails a test instead of
// hanging the run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = std::chrono::seconds(60), std::string what = "test");
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mMutex;  // guards mDone
    std::condition_variable mChanged;
    bool mDone = false;
    std::thread mThread;
};

} // namespace TestSupport
