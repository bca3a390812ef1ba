#pragma once

#include <cstdint>
#include <functional>

namespace Tervan {

// Time of day, sleeping and timed callbacks, supplied through the dependency injector so that components never ask
// the operating system directly. Times are signed 64-bit nanoseconds since the Unix epoch.
class Clock {
public:
    virtual ~Clock() = default;

    virtual int64_t Now() = 0;

    // Returns once `deadline` has been reached.
    virtual void SleepUntil(int64_t deadline) = 0;

    // Runs `callback` (callable) once `deadline` has passed; returns the alarm's id, never 0.
    virtual int64_t SetAlarm(int64_t deadline, std::function<void()> callback) = 0;

    // Removes the alarm if it has not run; waits for its callback if it is running. Unknown ids are ignored.
    // A callback must not cancel its own alarm.
    virtual void CancelAlarm(int64_t id) = 0;
};

} // namespace Tervan
