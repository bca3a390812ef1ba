#include "tervan_base/time/SystemClock.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"

#include <time.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace Tervan {

namespace {

std::chrono::sys_time<std::chrono::nanoseconds> ToTimePoint(int64_t nanoseconds) {
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(nanoseconds));
}

} // namespace

class SystemClock::Internals {
public:
    explicit Internals(SystemClock* owner) : mOwner(owner) {}

    ~Internals() { Stop(); }

    Internals(const Internals&) = delete;
    Internals& operator=(const Internals&) = delete;

    int64_t SetAlarm(int64_t deadline, std::function<void()> callback) {
        int64_t id = 0;
        bool becameFirst = false;
        {
            std::lock_guard lock(mMutex);
            id = mNextId++;
            // Equal deadlines keep the order in which they were set.
            const auto position = std::find_if(mAlarms.begin(), mAlarms.end(),
                                               [deadline](const Alarm& alarm) { return alarm.mDeadline > deadline; });
            becameFirst = position == mAlarms.begin();
            mAlarms.insert(position, Alarm{id, deadline, std::move(callback)});
            if (!mStop && !mThread.joinable()) {
                mThread = std::thread([this] { ThreadFunc(); });
            }
        }
        // The alarm thread may be waiting for a later deadline, or without limit on an empty queue.
        if (becameFirst) {
            mCondition.notify_all();
        }
        return id;
    }

    void CancelAlarm(int64_t id) {
        std::unique_lock lock(mMutex);
        // 0 is never an id; it only marks that no callback runs.
        mCondition.wait(lock, [this, id] { return id == 0 || mRunningId != id; });
        Remove(id);
    }

    // Ends and joins the alarm thread; a pass over due alarms that has begun still finishes.
    void Stop() {
        {
            std::lock_guard lock(mMutex);
            if (!mThread.joinable()) {
                return;
            }
            mStop = true;
        }
        mCondition.notify_all();
        mThread.join();
    }

private:
    struct Alarm {
        int64_t mId = 0;
        int64_t mDeadline = 0;
        std::function<void()> mCallback;
    };

    // Caller holds mMutex.
    void Remove(int64_t id) {
        const auto found =
            std::find_if(mAlarms.begin(), mAlarms.end(), [id](const Alarm& alarm) { return alarm.mId == id; });
        if (found != mAlarms.end()) {
            mAlarms.erase(found);
        }
    }

    void ThreadFunc() {
        const AlternateSignalStack signalStack;
        std::unique_lock lock(mMutex);
        while (!mStop) {
            if (mAlarms.empty()) {
                // A plain wait: waiting until the largest time point overflows in some standard libraries.
                mCondition.wait(lock);
                continue;
            }
            const int64_t target = mAlarms.front().mDeadline;
            mCondition.wait_until(lock, ToTimePoint(target));
            if (mStop) {
                break;
            }
            // Woken early (a new first alarm, or spuriously): recompute the target.
            if (mOwner->Now() < target) {
                continue;
            }
            while (!mAlarms.empty() && mAlarms.front().mDeadline <= mOwner->Now()) {
                Alarm& due = mAlarms.front();
                // The entry stays queued, with an empty callback, until the run is over.
                std::function<void()> callback = std::move(due.mCallback);
                due.mCallback = nullptr;
                const int64_t id = due.mId;
                mRunningId = id;
                lock.unlock();
                try {
                    callback();
                } catch (...) {
                    TERVAN_LOG("Exception thrown from alarm callback");
                }
                lock.lock();
                mRunningId = 0;
                mCondition.notify_all();
                Remove(id);
                callback = nullptr;
            }
        }
    }

    SystemClock* const mOwner; // its Now() decides when an alarm is due
    bool mStop = false;
    int64_t mNextId = 1;
    std::deque<Alarm> mAlarms; // ascending deadlines; equal deadlines in the order set
    // Guards mStop, mNextId, mAlarms, mRunningId and mThread. Innermost: released while a callback runs.
    std::mutex mMutex;
    int64_t mRunningId = 0; // the alarm whose callback is running; 0 when none
    std::condition_variable mCondition;
    std::thread mThread; // started by the first alarm
};

SystemClock::SystemClock() : mInternals(std::make_unique<Internals>(this)) {}

SystemClock::~SystemClock() {
    // The thread ends before the queue and its remaining callbacks are destroyed.
    mInternals.reset();
}

int64_t SystemClock::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SystemClock::SleepUntil(int64_t deadline) {
    for (int64_t now = Now(); now < deadline; now = Now()) {
        const int64_t remaining = deadline - now;
        timespec request{};
        request.tv_sec = static_cast<decltype(request.tv_sec)>(remaining / 1'000'000'000);
        request.tv_nsec = static_cast<decltype(request.tv_nsec)>(remaining % 1'000'000'000);
        timespec left{};
        // A signal interrupts the sleep; carry on with what remains.
        while (nanosleep(&request, &left) != 0 && errno == EINTR) {
            request = left;
        }
    }
}

int64_t SystemClock::SetAlarm(int64_t deadline, std::function<void()> callback) {
    return mInternals->SetAlarm(deadline, std::move(callback));
}

void SystemClock::CancelAlarm(int64_t id) {
    mInternals->CancelAlarm(id);
}

} // namespace Tervan
