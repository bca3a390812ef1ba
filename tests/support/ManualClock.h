#pragma once

// A clock whose time only the test moves, for deterministic tests of components that read the time and set alarms.

#include "tervan_base/time/Clock.h"
#include "tervan_base/time/ClockProvider.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace TestSupport {

// The time stands still until the test sets or advances it. Advancing runs every alarm that has fallen due, on the
// advancing thread, in deadline order and, among equal deadlines, in the order they were set, one at a time and
// without the clock's lock held; an alarm that a callback sets and that is already due runs within the same advance.
// SleepUntil waits until the time has been advanced to the deadline.
//
//     auto clock = std::make_shared<ManualClock>(1'000'000'000);
//     injector.Add(clock->MakeProvider());
//     ...
//     clock->Advance(100'000'000);      // runs the alarms due by then
//
// Thread-safe: any thread may read the time, set, cancel and sleep while another advances. CancelAlarm waits while
// the alarm's callback runs, so a callback must not cancel its own alarm (as on the real clock). Make it with
// std::make_shared: MakeProvider shares it.
class ManualClock final : public Tervan::Clock, public std::enable_shared_from_this<ManualClock> {
public:
    explicit ManualClock(int64_t now = 0);
    ~ManualClock() override;

    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    int64_t Now() override;
    void SleepUntil(int64_t deadline) override;
    int64_t SetAlarm(int64_t deadline, std::function<void()> callback) override;
    void CancelAlarm(int64_t id) override;

    // Sets the time (std::logic_error for a time before the current one) and runs the alarms due by then.
    void AdvanceTo(int64_t time);
    void Advance(int64_t nanoseconds);
    // Runs the alarms due at the current time, without moving it.
    void RunDueAlarms();

    // The alarms not yet run (nor cancelled), and the earliest of their deadlines.
    size_t GetPendingAlarmCount() const;
    // The CancelAlarm calls waiting now for their alarm's callback to end.
    size_t GetWaitingCancelCount() const;
    std::optional<int64_t> GetNextDeadline() const;

    // A provider handing out this clock, for a DependencyInjector.
    std::shared_ptr<Tervan::ClockProvider> MakeProvider();

private:
    void RunDue();

    struct Alarm {
        int64_t mId = 0;
        int64_t mDeadline = 0;
        std::function<void()> mCallback;
    };

    // Guards every member below; never held while a callback runs.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    int64_t mNow = 0;
    int64_t mNextId = 1;
    // Sorted by deadline, then by id.
    std::vector<Alarm> mAlarms;
    // The alarm whose callback runs now; 0 when none.
    int64_t mRunningId = 0;
    size_t mWaitingCancels = 0;
    // Advances are serialised, so alarms run one at a time in order.
    std::mutex mAdvanceMutex;
};

} // namespace TestSupport
