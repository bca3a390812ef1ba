#pragma once

#include "tervan_base/time/Clock.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace Tervan {

// Owns one alarm: cancels it when destroyed or reassigned, which waits for its callback if it is running. A handle
// must not outlive its clock, and the alarm's own callback must not destroy or reassign the handle that holds it.
class AlarmHandle {
public:
    AlarmHandle() = default;

    // Sets the alarm on `clock`.
    AlarmHandle(Clock& clock, int64_t deadline, std::function<void()> callback)
        : mClock(&clock), mId(clock.SetAlarm(deadline, std::move(callback))) {}

    // Adopts alarm `id`, already set on `clock`.
    AlarmHandle(Clock* clock, int64_t id) : mClock(clock), mId(id) {}

    AlarmHandle(AlarmHandle&& other) noexcept : mClock(other.mClock), mId(other.mId) { other.Release(); }

    AlarmHandle& operator=(AlarmHandle&& other) noexcept {
        if (this != &other) {
            Clock* const previousClock = mClock;
            const int64_t previousId = mId;
            mClock = other.mClock;
            mId = other.mId;
            other.Release();
            Cancel(previousClock, previousId);
        }
        return *this;
    }

    AlarmHandle(const AlarmHandle&) = delete;
    AlarmHandle& operator=(const AlarmHandle&) = delete;

    ~AlarmHandle() { Cancel(mClock, mId); }

private:
    void Release() {
        mClock = nullptr;
        mId = 0;
    }

    static void Cancel(Clock* clock, int64_t id) {
        if (clock != nullptr && id != 0) {
            clock->CancelAlarm(id);
        }
    }

    Clock* mClock = nullptr;
    int64_t mId = 0;
};

} // namespace Tervan
