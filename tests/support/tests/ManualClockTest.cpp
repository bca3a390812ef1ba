// The test clock: time moves only when the test moves it, and due alarms run then, in order.
#include "support/ManualClock.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using TestSupport::ManualClock;

TEST(ManualClockTest, TimeMovesOnlyForwardAndOnlyWhenTold) {
    auto clock = std::make_shared<ManualClock>(500);
    EXPECT_EQ(clock->Now(), 500);
    clock->Advance(25);
    EXPECT_EQ(clock->Now(), 525);
    // 524 is one below the current 525, so this is the smallest step back that has to be refused.
    EXPECT_THROW(clock->AdvanceTo(524), std::logic_error);
    EXPECT_EQ(clock->MakeProvider()->GetClock().get(), clock.get());
}

TEST(ManualClockTest, DueAlarmsRunInDeadlineThenSettingOrder) {
    auto clock = std::make_shared<ManualClock>();
    std::vector<int> ran;
    clock->SetAlarm(30, [&ran] { ran.push_back(3); });
    clock->SetAlarm(10, [&ran] { ran.push_back(1); });
    clock->SetAlarm(30, [&ran] { ran.push_back(4); });
    // Runs in the middle of AdvanceTo(30) and sets an alarm for 25, which has to run before both
    // alarms at 30 although it was set after them.
    clock->SetAlarm(20, [&ran, &clock] {
        ran.push_back(2);
        // Already due: runs within the same advance, after the alarms due before it.
        clock->SetAlarm(25, [&ran] { ran.push_back(25); });
    });
    // One past the target of 30, so it stays pending and supplies the count of 1 and the next
    // deadline of 31 checked below.
    clock->SetAlarm(31, [&ran] { ran.push_back(5); });
    clock->AdvanceTo(30);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 25, 3, 4}));
    EXPECT_EQ(clock->GetPendingAlarmCount(), 1u);
    EXPECT_EQ(clock->GetNextDeadline(), 31);
}

TEST(ManualClockTest, CancelledAlarmsNeverRun) {
    auto clock = std::make_shared<ManualClock>();
    bool ran = false;
    const int64_t id = clock->SetAlarm(10, [&ran] { ran = true; });
    clock->CancelAlarm(id);
    // No alarm was given this id; cancelling it must do nothing.
    clock->CancelAlarm(id + 100);
    clock->Advance(20);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock->GetNextDeadline(), std::nullopt);
}

TEST(ManualClockTest, CancellingARunningAlarmWaitsForIt) {
    TestSupport::Watchdog watchdog;
    auto clock = std::make_shared<ManualClock>();
    std::latch running(1);
    std::latch release(1);
    std::atomic<bool> finished{false};
    const int64_t id = clock->SetAlarm(1, [&] {
        running.count_down();
        release.wait();
        finished = true;
    });
    std::thread advancer([&clock] { clock->Advance(1); });
    // Cancelling before the callback has started could remove the alarm, and finished would then
    // stay false.
    running.wait();
    std::thread canceller([&] {
        clock->CancelAlarm(id);
        EXPECT_TRUE(finished.load());
    });
    // Has to come before the joins: the callback blocks on this latch and CancelAlarm waits for
    // the callback, so joining first would deadlock.
    release.count_down();
    canceller.join();
    advancer.join();
}

TEST(ManualClockTest, SleepersWakeWhenTheTimeReachesTheirDeadline) {
    TestSupport::Watchdog watchdog;
    auto clock = std::make_shared<ManualClock>();
    // The thread may reach SleepUntil before, between or after the two advances; in each case the
    // sleep has to end once the time is 100.
    std::thread sleeper([&clock] { clock->SleepUntil(100); });
    clock->AdvanceTo(99);
    clock->AdvanceTo(100);
    sleeper.join();
    EXPECT_EQ(clock->Now(), 100);
}

} // namespace
