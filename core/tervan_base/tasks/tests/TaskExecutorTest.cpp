/*
 * Checks a task executor from the outside: queue order, worker count, thrown exceptions, shutdown,
 * cancellation, sharing through a provider, and load from many threads. Where order matters, a
 * test uses one worker and queues its entries under a WorkerGate, so the run order depends on the
 * queue and not on thread timing. Latches then step the test thread and the tasks past each other,
 * and the tasks record what happened in locals of the test. Because tasks hold references to those
 * locals, a test waits for its tasks, through Drain, a latch or a status, before it reads the
 * results.
 */
#include "support/TaskExecutorTestSupport.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <fstream>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TaskExecutorTestSupport::CountDownOnDestruction;
using TaskExecutorTestSupport::Drain;
using TaskExecutorTestSupport::WorkerGate;
using Tervan::Tasks::CancellationToken;
using Tervan::Tasks::RepeatableTaskHandle;
using Tervan::Tasks::TaskExecutor;
using Tervan::Tasks::TaskStatus;
using TestSupport::StdoutCapture;
using TestSupport::Watchdog;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. The
// exception test uses it to show that each failure logs a single line.
size_t CountLines(const std::string& text) {
    size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

// ---- Queue order

TEST(TaskExecutorTest, RunsTasksByPriorityThenInSubmissionOrder) {
    struct Case {
        const char* name;
        std::vector<int> priorities;          // in submission order
        std::vector<size_t> expectedRunOrder; // indices into priorities
    };
    // Each expected list names tasks by their submission index. In the first case the priorities
    // 5, 0, 5, -1 give 0 and 2 (both 5, in submission order), then 1, then 3. In the last case
    // both INT_MAX entries come first, then 0, -1 and INT_MIN; an unsigned comparison would put -1
    // ahead of INT_MAX.
    const Case cases[] = {
        {"higher first, equal ones first in first out", {5, 0, 5, -1}, {0, 2, 1, 3}},
        {"equal priorities", {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}},
        {"negative run after zero", {-3, -1, 0, -2}, {2, 1, 3, 0}},
        {"extremes compare as signed", {INT_MIN, -1, INT_MAX, 0, INT_MAX}, {2, 4, 3, 1, 0}},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskExecutor executor(1);
        std::vector<size_t> ran; // written by the one worker only; read after Drain
        {
            // The inner scope ends the gate only after the last submission. Without it the worker
            // could start the first task before the others were queued, and a low priority
            // submitted early would run too soon.
            WorkerGate gate(executor);
            for (size_t i = 0; i < c.priorities.size(); ++i) {
                executor.SubmitTask([&ran, i] { ran.push_back(i); }, c.priorities[i]);
            }
        }
        // ran has no lock and is declared after executor, so it is destroyed first. The tasks have
        // to be over before the comparison and before the scope ends.
        Drain(executor);
        EXPECT_EQ(ran, c.expectedRunOrder);
    }
}

TEST(TaskExecutorTest, DefaultPriorityIsZero) {
    const Watchdog watchdog;
    TaskExecutor executor(1);
    std::vector<std::string> ran;
    {
        WorkerGate gate(executor);
        executor.SubmitTask([&ran] { ran.push_back("minus one"); }, -1);
        // Submitted between -1 and 1 so that only a default of zero gives the expected order. A
        // default of 1 would run before "one", which is queued later, and a default of -1 would
        // run after "minus one", which is queued earlier.
        executor.SubmitTask([&ran] { ran.push_back("default"); });
        executor.SubmitTask([&ran] { ran.push_back("one"); }, 1);
    }
    Drain(executor);
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "default", "minus one"}));
}

TEST(TaskExecutorTest, IgnoresAnEmptyFunction) {
    const Watchdog watchdog;
    const StdoutCapture capture;
    TaskExecutor executor(1);
    std::vector<int> ran;
    {
        WorkerGate gate(executor);
        executor.SubmitTask([&ran] { ran.push_back(1); });
        executor.SubmitTask(std::function<void()>());
        // Priority 7 would put this entry ahead of both real tasks, so the explicit-priority call
        // is covered as well as the default one.
        executor.SubmitTask(std::function<void()>(), 7);
        executor.SubmitTask([&ran] { ran.push_back(2); });
    }
    Drain(executor);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(capture.Text(), ""); // a queued empty function would have thrown on the worker and been logged
}

TEST(TaskExecutorTest, RefusesEmptyRepeatableAndCancellableFunctions) {
    const Watchdog watchdog;
    TaskExecutor executor(1);
    // Turns the outcome of a call into text, so that a missing exception shows up as a readable
    // mismatch. Only std::runtime_error is caught; another type would leave the lambda and fail
    // the test. Unlike SubmitTask, which ignores an empty function, these two calls return a
    // handle and are expected to throw in the caller.
    auto message = [](const std::function<void()>& act) -> std::string {
        try {
            act();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(nothing thrown)";
    };
    EXPECT_EQ(message([&] { executor.CreateRepeatableTask(nullptr); }), "Pass function cannot be nullptr");
    EXPECT_EQ(message([&] { executor.SubmitCancellableTask(nullptr, 3); }), "Task cannot be nullptr");
    Drain(executor);
}

// ---- Workers

TEST(TaskExecutorTest, RunsExactlyTheGivenNumberOfWorkers) {
    const Watchdog watchdog;
    // hardware_concurrency may return 0 when the count is unknown, and the expected worker count
    // is then 1.
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TaskExecutor>()> make;
        size_t workers;
    };
    const Case cases[] = {
        {"one", [] { return std::make_unique<TaskExecutor>(1); }, 1},
        {"three", [] { return std::make_unique<TaskExecutor>(3); }, 3},
        {"one per hardware thread", [] { return std::make_unique<TaskExecutor>(); }, hardware},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto executor = c.make();
        std::mutex mutex;
        std::set<std::thread::id> threads;
        // As many tasks as workers meet at a barrier: they all run at once.
        std::barrier meeting(static_cast<std::ptrdiff_t>(c.workers) + 1);
        for (size_t i = 0; i < c.workers; ++i) {
            executor->SubmitTask([&] {
                {
                    // The lock is released before the barrier. A task that waited there with the
                    // mutex held would keep the others from arriving, and the meeting would never
                    // complete.
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                meeting.arrive_and_wait();
            });
        }
        meeting.arrive_and_wait();
        // Many more tasks still run on no more threads than that.
        std::latch done(200);
        for (int i = 0; i < 200; ++i) {
            executor->SubmitTask([&] {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                done.count_down();
            });
        }
        done.wait();
        std::lock_guard lock(mutex);
        EXPECT_EQ(threads.size(), c.workers);
    }
}

TEST(TaskExecutorTest, ConstructorRethrowsWhenAWorkerCannotStart) {
    // Thread stacks are refused once the address space is capped just above what the process already uses.
    const auto result = TestSupport::RunInChildProcess([] {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        // The first field of statm is the total program size in pages, so the cap is the current
        // size plus 64 MiB. With 8 MiB stacks that leaves room for fewer than ten threads, far
        // below the 4096 requested.
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
        // Only the soft limit is lowered; the hard limit read by getrlimit is passed back
        // unchanged.
        limit.rlim_cur = cap;
        setrlimit(RLIMIT_AS, &limit);
        try {
            TaskExecutor executor(4096);
            std::cout << "constructed\n";
        } catch (const std::system_error&) {
            std::cout << "refused\n";
        }
    });
    if (result.mOutput.empty()) {
        GTEST_SKIP() << "the platform did not refuse threads under an address-space cap";
    }
    EXPECT_EQ(result.mOutput, "refused\n");
    EXPECT_TRUE(result.mExited);
}

// ---- Exceptions

TEST(TaskExecutorTest, AnEscapingExceptionIsLoggedAndTheWorkerGoesOn) {
    const Watchdog watchdog;
    const StdoutCapture capture;
    TaskExecutor executor(1);
    std::latch after(1);
    executor.SubmitTask([] { throw std::runtime_error("bad record"); });
    // An int does not derive from std::exception, so there is no message to log and the "unknown
    // exception" text is expected.
    executor.SubmitTask([] { throw 42; });
    // With one worker and equal priorities this runs after both throwing tasks, so its count-down
    // shows that the same worker survived them.
    executor.SubmitTask([&after] { after.count_down(); });
    after.wait();
    const std::string text = capture.Text();
    EXPECT_EQ(CountLines(text), 2u) << text;
    EXPECT_NE(text.find("Task threw an exception: bad record [ "), std::string::npos) << text;
    EXPECT_NE(text.find("Task threw an unknown exception [ "), std::string::npos) << text;
}

// ---- Shutdown

TEST(TaskExecutorTest, ShutdownLetsRunningTasksFinishAndDropsQueuedOnesUnrun) {
    const Watchdog watchdog;
    auto executor = std::make_unique<TaskExecutor>(1);
    std::latch started(1);
    std::latch mayFinish(1); // counted down when the queued task's capture is destroyed
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> lateRan{false};
    std::latch lateReleased(1);

    // A repeatable task that the running task schedules after shutdown has begun; only the queue holds it then.
    auto late = std::make_shared<RepeatableTaskHandle>(
        executor->CreateRepeatableTask([&lateRan, guard = std::make_shared<CountDownOnDestruction>(lateReleased)](
                                           const RepeatableTaskHandle&) { lateRan = true; }));
    std::atomic<bool> finished{false};
    // This task can finish only after the queued task's capture has been destroyed. The executor's
    // destructor must therefore drop the queue before it waits for the worker; the other way
    // round, each would wait for the other.
    executor->SubmitTask([&, late] {
        started.count_down();
        mayFinish.wait();
        late->ScheduleTask();
        *late = RepeatableTaskHandle();
        finished = true;
    });
    executor->SubmitTask(
        [&queuedRan, guard = std::make_shared<CountDownOnDestruction>(mayFinish)] { queuedRan = true; });
    // Leaves the running task's copy as the only holder of the repeatable handle. Once that task
    // clears it, the queue entry alone keeps the pass function alive, which is what lateReleased
    // observes.
    late.reset();
    // Shutdown must begin with the first task already running, otherwise that task could be
    // dropped from the queue too.
    started.wait();

    executor.reset(); // returns once the running task has finished

    EXPECT_TRUE(finished);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(lateRan);
    EXPECT_TRUE(lateReleased.try_wait()); // the pass queued during shutdown was destroyed with its task
}

TEST(TaskExecutorTest, ReleasedForTheLastTimeOnItsOwnWorker) {
    for (const size_t workers : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(workers);
        const Watchdog watchdog;
        auto executor = std::make_shared<TaskExecutor>(workers);
        // executor is moved into the task below, so later submissions go through this reference.
        // It stays valid until go is counted down, because the task holds the executor until then.
        TaskExecutor& raw = *executor;
        std::latch queuedReleased(1);
        std::latch internalsReleased(1);
        std::latch done(1);
        std::atomic<bool> queuedRan{false};
        std::atomic<bool> queuedGoneBeforeReturn{false};
        auto late = std::make_shared<RepeatableTaskHandle>(raw.CreateRepeatableTask(
            [guard = std::make_shared<CountDownOnDestruction>(internalsReleased)](const RepeatableTaskHandle&) {}));

        std::latch started(1);
        std::latch go(1);
        raw.SubmitTask([&, holder = std::move(executor), late]() mutable {
            started.count_down();
            go.wait();
            holder.reset(); // the destructor runs here, on a worker of the executor
            queuedGoneBeforeReturn = queuedReleased.try_wait();
            late->ScheduleTask(); // queued after shutdown: held until the detached worker lets the internals go
            *late = RepeatableTaskHandle();
            done.count_down();
        });
        started.wait();
        // With one worker, the only thread is busy in the first task, so this entry must still be
        // queued when the destructor runs. With three, an idle worker could run it, so the latch
        // is counted down by hand and the check applies to the single-worker round only.
        if (workers == 1) {
            raw.SubmitTask(
                [&queuedRan, guard = std::make_shared<CountDownOnDestruction>(queuedReleased)] { queuedRan = true; });
        } else {
            queuedReleased.count_down();
        }
        late.reset();
        go.count_down();

        done.wait();
        internalsReleased.wait(); // the detached worker ended and released the executor's internals
        EXPECT_FALSE(queuedRan);
        EXPECT_TRUE(queuedGoneBeforeReturn);
    }
}

// ---- Cancellable tasks

TEST(TaskExecutorTest, CancellableTaskOutcomes) {
    struct Case {
        const char* name;
        bool cancelBeforeStart;
        bool cancelWhileRunning;
        bool throws;
        bool expectCalled;
        bool expectSawCancel;
        TaskStatus expected;
    };
    // Cancelling a running task does not change its status: the function sees the request through
    // its token, and the result is still Completed. A throwing task is Completed as well, and the
    // exception appears only in the log. Cancelled means the function was never called.
    const Case cases[] = {
        {"runs to completion", false, false, false, true, false, TaskStatus::Completed},
        {"cancelled before it starts", true, false, false, false, false, TaskStatus::Cancelled},
        {"cancelled while running", false, true, false, true, true, TaskStatus::Completed},
        {"throws", false, false, true, true, false, TaskStatus::Completed},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StdoutCapture capture;
        TaskExecutor executor(1);
        std::latch started(1);
        std::latch mayReturn(1);
        std::atomic<bool> called{false};
        std::atomic<bool> sawCancel{false};
        // Held by pointer so it can be released in the middle of the test, after the early Cancel
        // has been made.
        auto gate = std::make_unique<WorkerGate>(executor);
        auto handle = executor.SubmitCancellableTask([&](CancellationToken token) {
            called = true;
            started.count_down();
            mayReturn.wait();
            sawCancel = token.IsCancelled();
            if (c.throws) {
                throw std::runtime_error("failed");
            }
        });
        if (c.cancelBeforeStart) {
            handle.Cancel();
        }
        gate.reset();
        // A task cancelled before its start never counts down started, so waiting here in that
        // case would never end.
        if (!c.cancelBeforeStart) {
            started.wait();
            if (c.cancelWhileRunning) {
                handle.Cancel();
            }
            mayReturn.count_down();
        }
        EXPECT_EQ(handle.WaitFor(10s), c.expected);
        Drain(executor);
        EXPECT_EQ(called.load(), c.expectCalled);
        EXPECT_EQ(sawCancel.load(), c.expectSawCancel);
        EXPECT_EQ(capture.Text().find("Cancellable task threw an exception: failed") != std::string::npos, c.throws);
    }
}

TEST(TaskExecutorTest, WaitForTimesOutWhileTheTaskRunsAndTheStatusIsTakenOnce) {
    const Watchdog watchdog;
    TaskExecutor executor(1);
    std::latch started(1);
    std::latch mayReturn(1);
    auto handle = executor.SubmitCancellableTask([&](CancellationToken) {
        started.count_down();
        mayReturn.wait();
    });
    started.wait();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(handle.WaitFor(20ms), TaskStatus::Pending);
    // The bound is 5 ms below the requested timeout to leave some tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 15ms);
    EXPECT_EQ(handle.WaitFor(0ns), TaskStatus::Pending);
    mayReturn.count_down();
    auto copy = handle;
    // Adding this maximum to the current time would overflow a signed 64-bit nanosecond count, so
    // the call checks that a huge timeout still waits for the result. The status is taken through
    // a copy, and the original handle then reports no_state, so copies share one result. The
    // earlier Pending answers did not use it up.
    EXPECT_EQ(copy.WaitFor(std::chrono::nanoseconds::max()), TaskStatus::Completed);
    try {
        handle.WaitFor(1ms);
        FAIL() << "the status was taken twice";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::future_errc::no_state));
    }
}

TEST(TaskExecutorTest, CancelAndStartRaceWithExactlyOneWinner) {
    const Watchdog watchdog;
    TaskExecutor executor(4);
    for (int round = 0; round < 500; ++round) {
        std::atomic<bool> called{false};
        auto handle = executor.SubmitCancellableTask([&called](CancellationToken) { called = true; });
        handle.Cancel();
        const TaskStatus status = handle.WaitFor(10s);
        ASSERT_NE(status, TaskStatus::Pending);
        // Either outcome is allowed in a round, but the two observations must agree: Completed
        // with the function called, or Cancelled with it not called.
        EXPECT_EQ(called.load(), status == TaskStatus::Completed);
    }
}

// ---- Provider

TEST(DefaultTaskExecutorProviderTest, IsFoundThroughTheInjectorAndSharesOneRunningExecutor) {
    const Watchdog watchdog;
    Tervan::DependencyInjector injector;
    injector.Add(std::make_shared<Tervan::Graph::DefaultTaskExecutorProvider>());
    const auto provider = Tervan::RequireProvider<Tervan::Graph::TaskExecutorProvider>(injector);
    const auto executor = provider->GetTaskExecutor();
    ASSERT_NE(executor, nullptr);
    // Comparing the pointers shows that a second request returns the same executor and does not
    // create another.
    EXPECT_EQ(provider->GetTaskExecutor(), executor);
    std::latch ran(1);
    executor->SubmitTask([&ran] { ran.count_down(); });
    ran.wait();
}

TEST(DefaultTaskExecutorProviderTest, TheExecutorOutlivesTheProviderWhileSomebodyHoldsIt) {
    const Watchdog watchdog;
    auto provider = std::make_unique<Tervan::Graph::DefaultTaskExecutorProvider>();
    const auto executor = provider->GetTaskExecutor();
    // The provider goes before the task is submitted, so the task can run only if the held pointer
    // keeps the workers going.
    provider.reset();
    std::latch ran(1);
    executor->SubmitTask([&ran] { ran.count_down(); });
    ran.wait();
}

// ---- Stress

TEST(TaskExecutorStressTest, ManyProducersEveryTaskRunsOnce) {
    const Watchdog watchdog;
    constexpr int kProducers = 6;
    constexpr int kTasksEach = 2000;
    TaskExecutor executor(4);
    // Atomics cannot be moved, so the vector is created at its full size of 12000 and never grows.
    std::vector<std::atomic<int>> runs(kProducers * kTasksEach);
    std::latch done(kProducers * kTasksEach);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i) {
                // Gives every task its own slot: producer 1 with i = 5 uses 2005. A task run twice
                // would leave a 2 there.
                const int index = p * kTasksEach + i;
                executor.SubmitTask(
                    [&runs, &done, index] {
                        runs[index].fetch_add(1);
                        // Counted down after the increment, so every increment is visible once
                        // done.wait returns. A lost task would keep that wait from ending.
                        done.count_down();
                    },
                    i % 7 - 3);
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    done.wait();
    for (const auto& count : runs) {
        ASSERT_EQ(count.load(), 1);
    }
}

} // namespace
