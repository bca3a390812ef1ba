/*
 * Tests the system clock with its alarm thread, then the handle that cancels an alarm when
 * destroyed, then the lookup of a clock through the injector. Alarms are set an hour in the past
 * to be due at once, or an hour ahead so as not to come due during the test. Callbacks run on the
 * clock's thread, so the tests wait on latches and promises before they look at what a callback
 * wrote. All but one of the handle tests use a recording clock instead, which runs nothing and
 * shows which ids were cancelled, and in what order.
 */
#include "support/ChildProcess.h"
#include "support/Watchdog.h"
#include "tervan_base/time/AlarmHandle.h"
#include "tervan_base/time/ClockProvider.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/time/SystemClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::AlarmHandle;
using Tervan::SystemClock;
using TestSupport::Watchdog;

// Clock times are int64_t nanoseconds. An hour is 3'600'000'000'000 of them, beyond 32 bits, so
// the constants are typed to keep products such as 30 * kMillisecond in 64 bits.
constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kHour = 3600 * kSecond;

// How long a test waits for something that should happen within milliseconds.
constexpr auto kPatience = 20s;

size_t CountOccurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // Resumes after the whole match, so overlapping matches count once: "aa" occurs once in "aaa".
    // The searched text must not be empty, or the position would never advance.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

TEST(SystemClockTest, NowIsTheSystemClockInNanoseconds) {
    SystemClock clock;
    const auto before = std::chrono::system_clock::now();
    const int64_t now = clock.Now();
    const auto after = std::chrono::system_clock::now();
    // The bounds are inclusive because consecutive readings may be equal. The bracket holds only
    // while the system clock is not set back between the readings.
    EXPECT_GE(now, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
    EXPECT_LE(now, std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
}

TEST(SystemClockTest, SleepUntilReturnsOnceTheDeadlineHasPassed) {
    Watchdog watchdog(60s, "SleepUntil");
    SystemClock clock;
    struct Case {
        const char* name;
        int64_t offset;
    };
    const Case cases[] = {{"an hour ago", -kHour}, {"now", 0}, {"in 30 ms", 30 * kMillisecond}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t start = clock.Now();
        const int64_t deadline = start + c.offset;
        clock.SleepUntil(deadline);
        const int64_t end = clock.Now();
        EXPECT_GE(end, deadline);
        // A past deadline allows 5 s from the start, not from the deadline: the offset of minus an
        // hour is clamped to 0. For 30 ms ahead the limit is 5.03 s.
        EXPECT_LT(end - start, std::max<int64_t>(c.offset, 0) + 5 * kSecond);
    }
}

TEST(SystemClockTest, AlarmsRunInDeadlineOrderThenInTheOrderSet) {
    Watchdog watchdog(60s, "alarm order");
    SystemClock clock;
    const int64_t base = clock.Now() - kHour; // every alarm below is already due

    // Hold the alarm thread in a callback so that all the alarms are queued before any of them runs.
    std::latch gateRunning(1);
    std::promise<void> openGate;
    std::shared_future<void> gate = openGate.get_future().share();
    clock.SetAlarm(base, [&gateRunning, gate] {
        gateRunning.count_down();
        gate.wait();
    });
    // From here the alarm thread is inside the gate callback, so nothing set below can run until
    // openGate is set.
    gateRunning.wait();

    struct Entry {
        int64_t offsetMs;
        int label;
    };
    // By deadline: offset 0 gives label 6, 10 gives 2 and 5, 20 gives 4, and 30 gives 1, 3 and 7.
    // Equal deadlines keep the order in which they were set.
    const Entry entries[] = {{30, 1}, {10, 2}, {30, 3}, {20, 4}, {10, 5}, {0, 6}, {30, 7}};
    std::vector<int> order; // appended on the alarm thread only
    std::latch allRan(std::size(entries));
    for (const auto& entry : entries) {
        clock.SetAlarm(base + entry.offsetMs * kMillisecond, [&order, &allRan, label = entry.label] {
            // Append before counting down: the latch makes the finished vector visible to the test
            // thread, which reads it without a lock.
            order.push_back(label);
            allRan.count_down();
        });
    }
    openGate.set_value();
    allRan.wait();
    EXPECT_EQ(order, (std::vector<int>{6, 2, 5, 4, 1, 3, 7}));
}

TEST(SystemClockTest, AlarmRunsNoEarlierThanItsDeadlineAndPromptlyAfterIt) {
    Watchdog watchdog(120s, "alarm deadlines");
    struct Case {
        const char* name;
        int64_t offset;
        bool laterAlarmQueued; // the alarm thread waits for a later deadline rather than on an empty queue
    };
    const Case cases[] = {
        {"past, idle thread", -kHour, false},
        {"now, idle thread", 0, false},
        {"future, idle thread", 50 * kMillisecond, false},
        {"past, later alarm queued", -kHour, true},
        {"now, later alarm queued", 0, true},
        {"future, later alarm queued", 50 * kMillisecond, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<int64_t> ranAt; // outlives the clock
        auto ran = ranAt.get_future();
        SystemClock clock;
        // Start the alarm thread; once the first alarm can be cancelled it has run and the thread waits again.
        std::latch warmedUp(1);
        const int64_t first = clock.SetAlarm(clock.Now() - kHour, [&warmedUp] { warmedUp.count_down(); });
        warmedUp.wait();
        clock.CancelAlarm(first);
        if (c.laterAlarmQueued) {
            // With this queued, the thread is waiting for a time an hour off. Setting an earlier
            // alarm must wake it, or the wait for the result runs out after kPatience.
            clock.SetAlarm(clock.Now() + kHour, [] { ADD_FAILURE() << "an alarm an hour away ran"; });
        }

        const int64_t setAt = clock.Now();
        const int64_t deadline = setAt + c.offset;
        clock.SetAlarm(deadline, [&clock, &ranAt] { ranAt.set_value(clock.Now()); });
        // This must be an ASSERT, since get() would block for good if the alarm never ran.
        ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
        const int64_t at = ran.get();
        EXPECT_GE(at, deadline);
        // The 5 s allowance starts at the deadline, or at the moment of setting if the deadline
        // had already passed.
        EXPECT_LT(at, std::max(deadline, setAt) + 5 * kSecond);
    }
}

TEST(SystemClockTest, IdsStartAtOneAndDestroyingTheClockDropsAlarmsNotYetDue) {
    Watchdog watchdog(60s, "clock destruction");
    auto token = std::make_shared<int>(0);
    // Once token is reset, only the callbacks own the int, so watch expires when the last of them
    // is destroyed.
    const std::weak_ptr<int> watch = token;
    std::atomic<int> runs{0};
    {
        SystemClock clock;
        EXPECT_EQ(clock.SetAlarm(clock.Now() + kHour, [token, &runs] { ++runs; }), 1);
        // Due last but set second: ids follow the order of setting, not the deadlines.
        EXPECT_EQ(clock.SetAlarm(clock.Now() + 2 * kHour, [token, &runs] { ++runs; }), 2);
        EXPECT_EQ(clock.SetAlarm(clock.Now() + kHour, [token, &runs] { ++runs; }), 3);
        token.reset();
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(watch.expired()) << "the dropped callbacks were not destroyed";
}

TEST(SystemClockTest, CancelledAlarmNeverRunsAndItsCallbackIsDestroyed) {
    Watchdog watchdog(60s, "cancel");
    SystemClock clock;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    const int64_t id = clock.SetAlarm(clock.Now() + kHour, [token] { ADD_FAILURE() << "a cancelled alarm ran"; });
    token.reset();
    clock.CancelAlarm(id);
    // Checked while the clock is still alive, so CancelAlarm itself must have destroyed the
    // callback by the time it returns.
    EXPECT_TRUE(watch.expired());
}

TEST(SystemClockTest, CancellingAnUnknownRunOrCancelledAlarmReturnsAtOnce) {
    Watchdog watchdog(60s, "cancel of unknown ids");
    SystemClock clock;
    std::latch ran(1);
    const int64_t runId = clock.SetAlarm(clock.Now() - kHour, [&ran] { ran.count_down(); });
    ran.wait();
    const int64_t cancelledId = clock.SetAlarm(clock.Now() + kHour, [] {});
    clock.CancelAlarm(cancelledId);
    // Three ids that were never handed out, one whose alarm has run and one already cancelled. The
    // test passes by getting through the loop without blocking.
    for (const int64_t id : {int64_t{0}, int64_t{12345}, int64_t{-1}, runId, cancelledId}) {
        SCOPED_TRACE(id);
        clock.CancelAlarm(id);
    }
}

TEST(SystemClockTest, CancelWaitsForTheRunningCallbackWhichDoesNotRunAgain) {
    Watchdog watchdog(60s, "cancel of a running alarm");
    SystemClock clock;
    std::latch running(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    const int64_t id = clock.SetAlarm(clock.Now() - kHour, [&, released] {
        ++runs;
        running.count_down();
        released.wait();
        // Set last, so a true value shows that the callback got past the wait and to its end.
        finished = true;
    });
    running.wait();

    std::promise<bool> finishedWhenCancelReturned;
    auto cancelReturned = finishedWhenCancelReturned.get_future();
    // CancelAlarm blocks until the callback is released, so calling it on the test thread ahead of
    // the release would deadlock. The test must not return before join(), because destroying a
    // joinable std::thread terminates the process.
    std::thread canceller([&] {
        clock.CancelAlarm(id);
        // Read finished right here: by the time of the join the callback could have ended even if
        // CancelAlarm had returned too early.
        finishedWhenCancelReturned.set_value(finished.load());
    });
    // Give the canceller time to block; it must not return while the callback runs.
    EXPECT_EQ(cancelReturned.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    canceller.join();
    EXPECT_TRUE(cancelReturned.get()) << "CancelAlarm returned before the running callback did";

    // This alarm has a later deadline than the first, so if the first had been queued again it
    // would have run before this one and runs would be 2.
    std::latch later(1);
    clock.SetAlarm(clock.Now() - kHour, [&later] { later.count_down(); });
    later.wait();
    EXPECT_EQ(runs.load(), 1);
}

TEST(SystemClockTest, ExceptionFromACallbackIsLoggedOnceAndLaterAlarmsStillRun) {
    Watchdog watchdog(60s, "throwing alarm");
    struct Case {
        const char* name;
        std::function<void()> thrower;
    };
    // An int does not derive from std::exception, so the second case gets past a handler for
    // standard exceptions.
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("alarm failed"); }},
        {"other exception", [] { throw 42; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::StdoutCapture capture;
        std::string text;
        {
            SystemClock clock;
            std::latch nextRan(1);
            const int64_t due = clock.Now() - kHour;
            clock.SetAlarm(due, c.thrower);
            // Same deadline but set second, so it runs after the thrower and shows that the thread
            // survived the exception.
            clock.SetAlarm(due, [&nextRan] { nextRan.count_down(); });
            nextRan.wait();
        }
        text = capture.Text();
        const std::string prefix = "Exception thrown from alarm callback [ ";
        // Together these checks allow exactly one line of output: one prefix, at position 0, and
        // one newline, at the very end.
        EXPECT_EQ(CountOccurrences(text, prefix), 1U) << text;
        EXPECT_EQ(CountOccurrences(text, "\n"), 1U) << text;
        EXPECT_EQ(text.rfind(prefix, 0), 0U) << text;
        EXPECT_NE(text.find("SystemClock.cpp:"), std::string::npos) << text;
        EXPECT_NE(text.find("ThreadFunc"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(" ]\n")) << text;
    }
}

TEST(SystemClockTest, CallbackMaySetAnotherAlarm) {
    Watchdog watchdog(60s, "alarm from a callback");
    SystemClock clock;
    std::latch secondRan(1);
    // SetAlarm is called on the alarm thread itself, so callbacks must not run under a lock that
    // SetAlarm also takes; otherwise secondRan would never be counted down.
    clock.SetAlarm(clock.Now() - kHour, [&clock, &secondRan] {
        clock.SetAlarm(clock.Now() + 20 * kMillisecond, [&secondRan] { secondRan.count_down(); });
    });
    secondRan.wait();
}

// Records what an alarm handle asks of its clock.
class RecordingClock : public Tervan::Clock {
public:
    int64_t Now() override { return 0; }
    void SleepUntil(int64_t) override {}
    // Drops the callback without running it and hands out ids from 1, so a test can tell from an
    // id which alarm was cancelled.
    int64_t SetAlarm(int64_t deadline, std::function<void()>) override {
        mDeadlines.push_back(deadline);
        return mNextId++;
    }
    void CancelAlarm(int64_t id) override { mCancelled.push_back(id); }

    std::vector<int64_t> mDeadlines;
    std::vector<int64_t> mCancelled;
    int64_t mNextId = 1;
};

TEST(AlarmHandleTest, DestructionCancelsTheHeldAlarm) {
    RecordingClock clock;
    {
        AlarmHandle set(clock, 500, [] {});
        // Takes over an existing id without setting an alarm, which is why only deadline 500 is
        // recorded.
        AlarmHandle adopted(&clock, 77);
        AlarmHandle empty;
        EXPECT_EQ(clock.mDeadlines, std::vector<int64_t>{500});
        EXPECT_TRUE(clock.mCancelled.empty());
    }
    // Locals are destroyed in reverse order: the empty handle cancels nothing, then 77 goes, then
    // id 1.
    EXPECT_EQ(clock.mCancelled, (std::vector<int64_t>{77, 1}));
}

TEST(AlarmHandleTest, MovedFromHandleCancelsNothing) {
    RecordingClock clock;
    {
        // Held by pointer so that the moved-from handle can be destroyed while target still owns
        // the alarm.
        auto source = std::make_unique<AlarmHandle>(clock, 500, [] {});
        AlarmHandle target(std::move(*source));
        source.reset();
        EXPECT_TRUE(clock.mCancelled.empty());
    }
    EXPECT_EQ(clock.mCancelled, std::vector<int64_t>{1});
}

TEST(AlarmHandleTest, MoveAssignmentCancelsThePreviouslyHeldAlarm) {
    RecordingClock clock;
    {
        AlarmHandle held(clock, 100, [] {});
        {
            AlarmHandle replacement(clock, 200, [] {});
            // held owned id 1 and now owns id 2, so id 1 is cancelled at once and not when a
            // handle is destroyed.
            held = std::move(replacement);
            EXPECT_EQ(clock.mCancelled, std::vector<int64_t>{1});
        }
        EXPECT_EQ(clock.mCancelled, std::vector<int64_t>{1});

        AlarmHandle& alias = held;
        // Releasing the old alarm before noticing that source and target are the same would cancel
        // id 2 here.
        held = std::move(alias);
        EXPECT_EQ(clock.mCancelled, std::vector<int64_t>{1}) << "self-assignment cancelled the alarm";

        AlarmHandle empty;
        empty = std::move(held);
        EXPECT_EQ(clock.mCancelled, std::vector<int64_t>{1});
    }
    // Id 2 appears once: only the last handle it was moved into cancels it.
    EXPECT_EQ(clock.mCancelled, (std::vector<int64_t>{1, 2}));
}

TEST(AlarmHandleTest, HandleOnTheSystemClockStopsItsAlarm) {
    Watchdog watchdog(60s, "alarm handle");
    SystemClock clock;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    {
        AlarmHandle handle(clock, clock.Now() + kHour, [token] { ADD_FAILURE() << "a released alarm ran"; });
        token.reset();
        EXPECT_FALSE(watch.expired());
    }
    // The clock still exists here, so it was the handle's destruction that released the callback.
    EXPECT_TRUE(watch.expired());
}

TEST(ClockProviderTest, InjectorFindsTheProviderAndItsClock) {
    class FixedClockProvider : public Tervan::ClockProvider {
    public:
        explicit FixedClockProvider(std::shared_ptr<Tervan::Clock> clock) : mClock(std::move(clock)) {}
        std::shared_ptr<Tervan::Clock> GetClock() override { return mClock; }

    private:
        std::shared_ptr<Tervan::Clock> mClock;
    };
    auto clock = std::make_shared<SystemClock>();
    Tervan::DependencyInjector injector;
    injector.Add(std::make_shared<FixedClockProvider>(clock));
    // Looked up by the interface, although the object was added as a FixedClockProvider.
    const auto provider = Tervan::RequireProvider<Tervan::ClockProvider>(injector);
    EXPECT_EQ(provider->GetClock(), clock);
}

} // namespace
