#pragma once

#include <mutex>

namespace Tervan {

// Detects, by throwing, a second party inside a region that one party at a time may enter. Never waits.
class ExclusiveAccessTester {
public:
    // Throws std::runtime_error "ExclusiveAccessTester unable to lock mutex" when the mutex is held.
    explicit ExclusiveAccessTester(std::mutex& mutex);
    ~ExclusiveAccessTester();

    ExclusiveAccessTester(const ExclusiveAccessTester&) = delete;
    ExclusiveAccessTester& operator=(const ExclusiveAccessTester&) = delete;

private:
    std::mutex& mMutex;
    bool mLocked = false;
};

} // namespace Tervan
