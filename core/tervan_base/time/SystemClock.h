#pragma once

#include "tervan_base/time/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Tervan {

// The real clock: the system (wall) clock, operating-system sleeps, and alarms run one at a time on an alarm thread
// that the first alarm starts. Alarms run in deadline order and, among equal deadlines, in the order they were set.
// Final: the alarm thread reads the time through this object until the destructor has joined it.
class SystemClock final : public Clock {
public:
    SystemClock();
    // Stops and joins the alarm thread; alarms not yet due are dropped without running.
    ~SystemClock() override;

    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

    int64_t Now() override;
    void SleepUntil(int64_t deadline) override;
    // May be called from any thread, an alarm callback included. An exception that escapes the callback is logged.
    int64_t SetAlarm(int64_t deadline, std::function<void()> callback) override;
    // Must not be called from the callback of alarm `id` itself.
    void CancelAlarm(int64_t id) override;

private:
    class Internals;
    std::unique_ptr<Internals> mInternals;
};

} // namespace Tervan
