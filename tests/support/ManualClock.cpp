/*
 * Keeps a time that moves only through AdvanceTo, beside a list of alarms sorted by deadline, and
 * runs the due ones on the thread that advances. One mutex guards time and alarms and is released
 * around each callback; a second, taken first, keeps whole advances from overlapping. The same
 * condition variable wakes sleepers when the time moves and cancels when a callback ends. A
 * callback may set alarms but must not advance the clock or call RunDueAlarms, because its thread
 * already holds the advance mutex.
 */
#include "support/ManualClock.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace TestSupport {

namespace {

class ManualClockProvider final : public Tervan::ClockProvider {
public:
    explicit ManualClockProvider(std::shared_ptr<Tervan::Clock> clock) : mClock(std::move(clock)) {}
    std::shared_ptr<Tervan::Clock> GetClock() override { return mClock; }

private:
    std::shared_ptr<Tervan::Clock> mClock;
};

} // namespace

ManualClock::ManualClock(int64_t now) : mNow(now) {}

ManualClock::~ManualClock() = default;

int64_t ManualClock::Now() {
    std::lock_guard lock(mMutex);
    return mNow;
}

void ManualClock::SleepUntil(int64_t deadline) {
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [this, deadline] { return mNow >= deadline; });
}

int64_t ManualClock::SetAlarm(int64_t deadline, std::function<void()> callback) {
    std::lock_guard lock(mMutex);
    const int64_t id = mNextId++;
    // Stops at the first strictly later deadline, so an equal one goes behind those already set:
    // with 10, 20, 30 in the list, a new 20 lands just before the 30.
    const auto position = std::find_if(mAlarms.begin(), mAlarms.end(),
                                       [deadline](const Alarm& alarm) { return alarm.mDeadline > deadline; });
    mAlarms.insert(position, Alarm{id, deadline, std::move(callback)});
    return id;
}

void ManualClock::CancelAlarm(int64_t id) {
    std::function<void()> removed;
    {
        std::unique_lock lock(mMutex);
        // Raised and lowered under the lock, which the wait releases while it blocks, so another
        // thread reads a count above zero only while a cancel is really held up.
        ++mWaitingCancels;
        // RunDue takes an alarm off the list before calling it, so mRunningId is the one sign that
        // it is still at work.
        mChanged.wait(lock, [this, id] { return mRunningId != id; });
        --mWaitingCancels;
        const auto found =
            std::find_if(mAlarms.begin(), mAlarms.end(), [id](const Alarm& alarm) { return alarm.mId == id; });
        // An alarm that has already run or been cancelled is not found, and the call does nothing.
        if (found != mAlarms.end()) {
            removed = std::move(found->mCallback);
            mAlarms.erase(found);
        }
    }
    // The callback's captures are released outside the lock.
}

void ManualClock::AdvanceTo(int64_t time) {
    std::lock_guard advance(mAdvanceMutex);
    {
        std::lock_guard lock(mMutex);
        if (time < mNow) {
            throw std::logic_error("ManualClock cannot go back in time");
        }
        mNow = time;
    }
    // Sleepers are woken before the alarms run, so a long callback does not hold them back.
    mChanged.notify_all();
    RunDue();
}

void ManualClock::Advance(int64_t nanoseconds) {
    AdvanceTo(Now() + nanoseconds);
}

void ManualClock::RunDueAlarms() {
    std::lock_guard advance(mAdvanceMutex);
    RunDue();
}

void ManualClock::RunDue() {
    for (;;) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mMutex);
            if (mAlarms.empty() || mAlarms.front().mDeadline > mNow) {
                return;
            }
            mRunningId = mAlarms.front().mId;
            callback = std::move(mAlarms.front().mCallback);
            mAlarms.erase(mAlarms.begin());
        }
        try {
            callback();
        } catch (...) {
            // The alarm that threw is already off the list; later due ones stay there for the next
            // advance or RunDueAlarms.
            std::lock_guard lock(mMutex);
            mRunningId = 0;
            mChanged.notify_all();
            throw;
        }
        // Destroys the captures before mRunningId is cleared, so a waiting CancelAlarm returns
        // after they are gone.
        callback = nullptr;
        {
            std::lock_guard lock(mMutex);
            mRunningId = 0;
        }
        mChanged.notify_all();
    }
}

size_t ManualClock::GetPendingAlarmCount() const {
    std::lock_guard lock(mMutex);
    return mAlarms.size();
}

size_t ManualClock::GetWaitingCancelCount() const {
    std::lock_guard lock(mMutex);
    return mWaitingCancels;
}

std::optional<int64_t> ManualClock::GetNextDeadline() const {
    std::lock_guard lock(mMutex);
    if (mAlarms.empty()) {
        return std::nullopt;
    }
    return mAlarms.front().mDeadline;
}

std::shared_ptr<Tervan::ClockProvider> ManualClock::MakeProvider() {
    // Shared with the provider: alarm handles refer to the clock, so it must outlive them.
    return std::make_shared<ManualClockProvider>(shared_from_this());
}

} // namespace TestSupport
