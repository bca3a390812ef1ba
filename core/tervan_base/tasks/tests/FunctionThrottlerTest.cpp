/*
 * Tests how a throttler spaces out the functions it is given: a call that is due runs on the
 * calling thread, an early one waits for another thread, and a newer call replaces the one
 * waiting. The tests pass labelled functions from a RunLog to the throttler, then judge by label,
 * thread and start time which of them ran and how. Timing rests on the real system clock, so
 * several tests skip themselves when the machine was too slow for a call to count as early. The
 * log is declared before the throttler, so it outlives any function still held there.
 */
#include "support/ChildProcess.h"
#include "support/Watchdog.h"
#include "tervan_base/tasks/FunctionThrottler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::Helpers::FunctionThrottler;
using TestSupport::Watchdog;

// Plain counts of nanoseconds, the unit SystemNow returns, so they can be added to its values
// directly.
constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1000 * kMillisecond;

// How long a test waits for something that should happen within an interval or two.
constexpr auto kPatience = 20s;

int64_t SystemNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lets the system clock pass `deadline` (nanoseconds since the epoch).
void WaitForTime(int64_t deadline) {
    // The clock is read again after each short sleep, so the return depends on the system clock
    // itself and not on how long the sleeps took. A deadline already reached returns at once.
    while (SystemNow() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
}

// Which functions ran, when (system clock at their start) and where.
class RunLog {
public:
    struct Run {
        int mLabel;
        int64_t mStart;
        std::thread::id mThread;
    };

    // The returned function keeps a bare pointer to this log, so the log must outlive whatever
    // holds the function.
    std::function<void()> Make(int label) {
        return [this, label] { Record(label); };
    }

    void Record(int label) {
        // Stamped before the lock is taken, so waiting for the mutex does not make a run look
        // later than it was.
        const int64_t start = SystemNow();
        {
            std::lock_guard lock(mMutex);
            mRuns.push_back({label, start, std::this_thread::get_id()});
        }
        mChanged.notify_all();
    }

    // The run of `label`, waiting for it up to kPatience; nullopt if it did not come.
    std::optional<Run> WaitFor(int label) {
        std::unique_lock lock(mMutex);
        std::optional<Run> found;
        // The predicate runs with the mutex held, hence FindLocked, and is tested before the first
        // sleep, so a run that is already logged returns without waiting. After a timeout `found`
        // holds the result of the last test.
        mChanged.wait_for(lock, kPatience, [&] {
            found = FindLocked(label);
            return found.has_value();
        });
        return found;
    }

    std::optional<Run> Find(int label) {
        std::lock_guard lock(mMutex);
        return FindLocked(label);
    }

    // Returns a copy, so a test can index it while another thread is still adding runs.
    std::vector<Run> Runs() {
        std::lock_guard lock(mMutex);
        return mRuns;
    }

private:
    // The caller holds mMutex. If a label was logged twice, the earlier entry is returned.
    std::optional<Run> FindLocked(int label) const {
        for (const auto& run : mRuns) {
            if (run.mLabel == label) {
                return run;
            }
        }
        return std::nullopt;
    }

    std::mutex mMutex; // guards mRuns; leaf
    std::condition_variable mChanged;
    std::vector<Run> mRuns;
};

size_t CountOccurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes behind each match, so overlapping matches count once: "aa" in "aaa" gives
    // 1. `what` must not be empty, or the position would never advance.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

TEST(FunctionThrottlerTest, FirstCallRunsAtOnceOnTheCallingThread) {
    Watchdog watchdog(60s, "first call");
    RunLog log;
    FunctionThrottler throttler(100ms);
    throttler.Call(log.Make(1));
    const auto runs = log.Runs();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].mThread, std::this_thread::get_id());
}

TEST(FunctionThrottlerTest, CallAfterAFullIntervalRunsAtOnce) {
    Watchdog watchdog(60s, "due call");
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
    };
    const Case cases[] = {{"no interval", 0ms}, {"20 ms", 20ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLog log;
        FunctionThrottler throttler(c.interval);
        throttler.Call(log.Make(1));
        // Counted from after the first call has returned, so a full interval has passed since its
        // run, however long that call took.
        WaitForTime(SystemNow() + std::chrono::nanoseconds(c.interval).count());
        throttler.Call(log.Make(2));
        const auto second = log.Find(2);
        ASSERT_TRUE(second.has_value()) << "a due call was deferred";
        EXPECT_EQ(second->mThread, std::this_thread::get_id());
    }
}

TEST(FunctionThrottlerTest, OnlyTheLatestEarlyCallRunsOneIntervalAfterTheLastRun) {
    Watchdog watchdog(60s, "latest wins");
    constexpr auto kInterval = 100ms;
    RunLog log;
    FunctionThrottler throttler(kInterval);
    // Taken before the first call, so it is no later than the first run; one interval after it is
    // therefore a lower bound for the deferred run.
    const int64_t beforeFirst = SystemNow();
    throttler.Call(log.Make(0));
    throttler.Call(log.Make(1));
    throttler.Call(log.Make(2));
    throttler.Call(log.Make(3));
    // Less than an interval across all four calls proves that the last three were early. Otherwise
    // one of them may have been due and run directly, and the checks below would not apply.
    if (SystemNow() - beforeFirst >= std::chrono::nanoseconds(kInterval).count()) {
        GTEST_SKIP() << "the machine stalled for a whole interval between the calls";
    }
    const auto deferred = log.WaitFor(3);
    ASSERT_TRUE(deferred.has_value()) << "the latest call never ran";
    EXPECT_NE(deferred->mThread, std::this_thread::get_id());
    EXPECT_GE(deferred->mStart, beforeFirst + std::chrono::nanoseconds(kInterval).count());
    // The extra five seconds allow for slow thread scheduling; only the lower bound is strict.
    EXPECT_LT(deferred->mStart, beforeFirst + std::chrono::nanoseconds(kInterval).count() + 5 * kSecond);
    throttler.Stop();

    const auto runs = log.Runs();
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].mLabel, 0);
    EXPECT_EQ(runs[1].mLabel, 3);
}

TEST(FunctionThrottlerTest, BurstRunsAtMostOncePerIntervalAndEndsWithTheLatestCall) {
    Watchdog watchdog(60s, "burst");
    constexpr int64_t kInterval = 50 * kMillisecond;
    RunLog log;
    FunctionThrottler throttler(std::chrono::milliseconds(kInterval / kMillisecond));
    const int64_t beforeFirst = SystemNow();
    int next = 0;
    // Ends after six logged runs, or after 20 seconds on a slow machine. The first test of the
    // condition holds, so at least one call is made and `latest` is not negative.
    while (log.Runs().size() < 6 && SystemNow() - beforeFirst < 20 * kSecond) {
        throttler.Call(log.Make(next++));
        std::this_thread::sleep_for(1ms);
    }
    const int latest = next - 1;
    ASSERT_TRUE(log.WaitFor(latest).has_value()) << "the latest call of the burst never ran";
    const int64_t afterLast = SystemNow();
    throttler.Stop();

    // Run starts are stamped at least an interval apart, all within [beforeFirst, afterLast].
    const auto runs = log.Runs();
    EXPECT_GE(runs.size(), 2U);
    // Runs an interval apart need n - 1 intervals for n runs. With 270 ms elapsed and a 50 ms
    // interval, 270 / 50 gives 5, so at most 6 runs fit.
    EXPECT_LE(static_cast<int64_t>(runs.size()), (afterLast - beforeFirst) / kInterval + 1);
    std::set<int> labels;
    for (const auto& run : runs) {
        EXPECT_TRUE(labels.insert(run.mLabel).second) << "call " << run.mLabel << " ran twice";
    }
}

TEST(FunctionThrottlerTest, DirectRunDiscardsThePendingFunction) {
    Watchdog watchdog(60s, "pending discarded");
    constexpr auto kInterval = 100ms;
    const auto mainThread = std::this_thread::get_id();
    RunLog log;
    std::latch blockerRunning(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FunctionThrottler throttler(kInterval);

    throttler.Call(log.Make(0));
    // Deferred: holds the worker so that the next early call stays pending past its time.
    throttler.Call([&, released] {
        log.Record(1);
        // Only a deferred run may block. On a stalled machine this call could run on the main
        // thread, which is the one that fulfils the promise, and waiting there would never end.
        if (std::this_thread::get_id() != mainThread) {
            blockerRunning.count_down();
            released.wait();
        }
    });
    if (log.Find(1)) {
        GTEST_SKIP() << "the machine stalled for a whole interval between the calls";
    }
    blockerRunning.wait();
    // The blocker logs its run before it counts the latch down, so the entry exists here.
    const int64_t blockerStart = log.Find(1)->mStart;
    throttler.Call(log.Make(2));
    if (log.Find(2)) {
        // The worker is still held by the blocker and has to be let go before the test returns and
        // the throttler is destroyed.
        release.set_value();
        GTEST_SKIP() << "the machine stalled for a whole interval after the deferred run began";
    }

    WaitForTime(blockerStart + std::chrono::nanoseconds(kInterval).count());
    throttler.Call(log.Make(3));
    // Looked up while the worker is still blocked, so a run found here cannot have come from it.
    // The release then precedes the assertion, whose failure would leave the test at once.
    const auto direct = log.Find(3);
    release.set_value();
    ASSERT_TRUE(direct.has_value()) << "a due call was deferred although a function was pending";
    EXPECT_EQ(direct->mThread, mainThread);

    // Time enough for the worker to run a function that was wrongly left pending.
    WaitForTime(direct->mStart + std::chrono::nanoseconds(kInterval).count() + 200 * kMillisecond);
    throttler.Stop();
    EXPECT_FALSE(log.Find(2).has_value()) << "the discarded pending function ran";
}

TEST(FunctionThrottlerTest, StopIgnoresLaterCallsAndDropsThePendingFunction) {
    Watchdog watchdog(60s, "stop");
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        bool stopExplicitly;
    };
    // With no interval every call would run at once; with an hour every early call stays pending.
    const Case cases[] = {
        {"no interval, Stop", 0ms, true},
        {"an hour, Stop", 1h, true},
        {"an hour, destructor", 1h, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLog log;
        // Once `token` is reset below, the function passed to the throttler holds the last owner,
        // so `watch` expires exactly when that function has been destroyed.
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = token;
        {
            FunctionThrottler throttler(c.interval);
            throttler.Call(log.Make(0));
            throttler.Call([&log, token] { log.Record(1); });
            token.reset();
            if (c.stopExplicitly) {
                throttler.Stop();
                throttler.Call(log.Make(2));
                // A repeated Stop, followed by the destructor, must be harmless.
                throttler.Stop();
            }
        }
        EXPECT_TRUE(watch.expired()) << "the pending function was kept";
        const auto runs = log.Runs();
        // Without an interval, calls 0 and 1 both ran before Stop, and only call 2 is ignored.
        // With an hour, call 1 was still pending and must be dropped, leaving only call 0.
        if (c.interval == 0ms) {
            ASSERT_EQ(runs.size(), 2U);
            EXPECT_EQ(runs[1].mLabel, 1);
        } else {
            ASSERT_EQ(runs.size(), 1U);
            EXPECT_EQ(runs[0].mLabel, 0);
        }
    }
}

// The hour-long interval makes the second call early only if the failed run counted as a run; had
// it not, label 1 would run directly and appear in the log.
TEST(FunctionThrottlerTest, ExceptionFromADirectRunReachesTheCallerAndTheRunCounts) {
    Watchdog watchdog(60s, "direct exception");
    RunLog log;
    FunctionThrottler throttler(1h);
    EXPECT_THROW(throttler.Call([] { throw std::runtime_error("publication failed"); }), std::runtime_error);
    throttler.Call(log.Make(1));
    EXPECT_TRUE(log.Runs().empty()) << "the failed run was not stamped";
}

TEST(FunctionThrottlerTest, ExceptionFromADeferredRunIsLoggedAndTheWorkerCarriesOn) {
    Watchdog watchdog(60s, "deferred exception");
    constexpr auto kInterval = 200ms;
    const auto mainThread = std::this_thread::get_id();
    TestSupport::StdoutCapture capture;
    RunLog log;
    std::latch throwerRunning(1);
    FunctionThrottler throttler(kInterval);

    throttler.Call(log.Make(0));
    // If the machine stalls, this call is due and runs directly, so its exception arrives here
    // instead of on the worker.
    try {
        throttler.Call([&] {
            log.Record(1);
            throwerRunning.count_down();
            throw std::runtime_error("publication failed");
        });
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "the machine stalled for a whole interval between the calls";
    }
    throwerRunning.wait();
    throttler.Call(log.Make(2));
    const auto after = log.WaitFor(2);
    ASSERT_TRUE(after.has_value()) << "no run after the exception";
    // A run on the main thread says nothing about whether the worker survived the exception.
    if (after->mThread == mainThread) {
        GTEST_SKIP() << "the machine stalled for a whole interval after the deferred run began";
    }
    // Joining the worker completes its log line.
    throttler.Stop();

    const std::string text = capture.Text();
    const std::string prefix = "Exception thrown from throttled function [ ";
    EXPECT_EQ(CountOccurrences(text, prefix), 1U) << text;
    // One newline in the whole output, together with the prefix at position 0, means that the
    // diagnostic is a single line and nothing else was printed.
    EXPECT_EQ(CountOccurrences(text, "\n"), 1U) << text;
    EXPECT_EQ(text.rfind(prefix, 0), 0U) << text;
    EXPECT_NE(text.find("FunctionThrottler.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("ThreadFunc"), std::string::npos) << text;
}

} // namespace
