#include "support/ChildProcess.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/tasks/RepeatableTaskHandle.h"
#include "tervan_base/tasks/TaskExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TaskExecutorTestSupport::CountDownOnDestruction;
using TaskExecutorTestSupport::Drain;
using TaskExecutorTestSupport::StaysFalseFor;
using TaskExecutorTestSupport::WorkerGate;
using Tervan::Tasks::RepeatableTaskHandle;
using Tervan::Tasks::TaskExecutor;
using TestSupport::StdoutCapture;
using TestSupport::Watchdog;

enum class Start { Idle, Queued, Running, RunningPauseRequested, Stopped };
enum class Operation { ScheduleTask, Pause, Stop };

// Brings a task into each state on a one-worker pool, applies one operation, lets everything settle, and then
// reads the resulting transition off what the task does: how many passes begin after the operation, whether a Stop
// waited for the running pass, and whether a later ScheduleTask still runs a pass (it does not once Stopped).
//
// The task's first pass blocks when the test needs it Running; every other pass pauses its own task, so the task
// settles in Idle unless it was stopped.
TEST(RepeatableTaskTest, TransitionTable) {
    struct Case {
        const char* name;
        Start start;
        Operation operation;
        int passesAfter; // passes that begin after the operation
        bool stillSchedulable;
    };
    const Case cases[] = {
        {"Idle, ScheduleTask: Queued, one pass", Start::Idle, Operation::ScheduleTask, 1, true},
        {"Idle, Pause: no change", Start::Idle, Operation::Pause, 0, true},
        {"Idle, Stop: Stopped", Start::Idle, Operation::Stop, 0, false},
        {"Queued, ScheduleTask: still one pass", Start::Queued, Operation::ScheduleTask, 1, true},
        {"Queued, Pause: the queued pass does nothing", Start::Queued, Operation::Pause, 0, true},
        {"Queued, Stop: the queued pass does nothing", Start::Queued, Operation::Stop, 0, false},
        {"Running, ScheduleTask: re-queued anyway", Start::Running, Operation::ScheduleTask, 1, true},
        {"Running, Pause: Idle after the pass", Start::Running, Operation::Pause, 0, true},
        {"Running, Stop: waits for the pass", Start::Running, Operation::Stop, 0, false},
        {"RunningPauseRequested, ScheduleTask: Running again", Start::RunningPauseRequested, Operation::ScheduleTask, 1,
         true},
        {"RunningPauseRequested, Pause: no change", Start::RunningPauseRequested, Operation::Pause, 0, true},
        {"RunningPauseRequested, Stop: waits for the pass", Start::RunningPauseRequested, Operation::Stop, 0, false},
        {"Stopped, ScheduleTask: no change", Start::Stopped, Operation::ScheduleTask, 0, false},
        {"Stopped, Pause: no change", Start::Stopped, Operation::Pause, 0, false},
        {"Stopped, Stop: no change, no wait", Start::Stopped, Operation::Stop, 0, false},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool running = c.start == Start::Running || c.start == Start::RunningPauseRequested;
        TaskExecutor executor(1);
        std::atomic<int> passes{0};
        std::latch firstStarted(1);
        std::latch releaseFirst(1);
        std::atomic<bool> stopReturned{false};
        std::atomic<bool> stopReturnedDuringPass{false};
        const auto handle = executor.CreateRepeatableTask([&](const RepeatableTaskHandle& self) {
            if (++passes == 1 && running) {
                firstStarted.count_down();
                releaseFirst.wait();
                stopReturnedDuringPass = stopReturned.load();
                return;
            }
            self.Pause();
        });

        std::unique_ptr<WorkerGate> gate;
        switch (c.start) {
            case Start::Idle:
                break;
            case Start::Queued:
                gate = std::make_unique<WorkerGate>(executor);
                handle.ScheduleTask();
                break;
            case Start::Running:
                handle.ScheduleTask();
                firstStarted.wait();
                break;
            case Start::RunningPauseRequested:
                handle.ScheduleTask();
                firstStarted.wait();
                handle.Pause();
                break;
            case Start::Stopped:
                handle.Stop();
                break;
        }
        const int passesBefore = passes.load();

        if (c.operation == Operation::Stop && running) {
            // Stop must not return before the running pass has ended.
            std::latch stopping(1);
            std::thread stopper([&] {
                stopping.count_down();
                handle.Stop();
                stopReturned = true;
            });
            stopping.wait();
            EXPECT_TRUE(StaysFalseFor(stopReturned, 30ms));
            releaseFirst.count_down();
            stopper.join();
            EXPECT_FALSE(stopReturnedDuringPass.load());
        } else {
            switch (c.operation) {
                case Operation::ScheduleTask:
                    handle.ScheduleTask();
                    break;
                case Operation::Pause:
                    handle.Pause();
                    break;
                case Operation::Stop:
                    handle.Stop();
                    break;
            }
            if (running) {
                releaseFirst.count_down();
            }
        }
        gate.reset();
        Drain(executor);
        EXPECT_EQ(passes.load() - passesBefore, c.passesAfter);

        const int passesBeforeProbe = passes.load();
        handle.ScheduleTask();
        Drain(executor);
        EXPECT_EQ(passes.load() - passesBeforeProbe, c.stillSchedulable ? 1 : 0);
        handle.Stop();
    }
}

TEST(RepeatableTaskTest, APassThatPausesAndThenSchedulesItsOwnTaskIsQueuedAgain) {
    const Watchdog watchdog;
    TaskExecutor executor(1);
    std::atomic<int> passes{0};
    const auto handle = executor.CreateRepeatableTask([&](const RepeatableTaskHandle& self) {
        self.Pause();
        if (++passes == 1) {
            self.ScheduleTask(); // more work arrived during the pass
        }
    });
    handle.ScheduleTask();
    Drain(executor);
    EXPECT_EQ(passes.load(), 2);
    handle.Stop();
}

TEST(RepeatableTaskTest, EachPassGoesBackThroughTheQueue) {
    const Watchdog watchdog;
    TaskExecutor executor(1);
    std::vector<std::string> ran; // written by the one worker only
    int passes = 0;
    const auto handle = executor.CreateRepeatableTask([&](const RepeatableTaskHandle& self) {
        ran.push_back("pass");
        if (++passes == 3) {
            self.Pause();
        }
    });
    const auto urgent = executor.CreateRepeatableTask(
        [&](const RepeatableTaskHandle& self) {
            ran.push_back("urgent pass");
            self.Pause();
        },
        5);
    {
        WorkerGate gate(executor);
        handle.ScheduleTask();
        executor.SubmitTask([&ran] { ran.push_back("first"); });
        urgent.ScheduleTask();
        executor.SubmitTask([&ran] { ran.push_back("second"); });
    }
    Drain(executor);
    // A re-queued pass goes behind every entry of its priority that was queued before it.
    EXPECT_EQ(ran, (std::vector<std::string>{"urgent pass", "pass", "first", "second", "pass", "pass"}));
    handle.Stop();
    urgent.Stop();
}

TEST(RepeatableTaskTest, APassGoesOnOnItsWorkerWhileNothingElseWaits) {
    const Watchdog watchdog;
    TaskExecutor executor(4);
    std::vector<std::thread::id> threads; // written by one pass at a time
    std::latch done(1);
    const auto handle = executor.CreateRepeatableTask([&](const RepeatableTaskHandle& self) {
        threads.push_back(std::this_thread::get_id());
        if (threads.size() == 50) {
            self.Pause();
            done.count_down();
        }
    });
    handle.ScheduleTask();
    done.wait();
    // Nothing of its priority waited, so each next pass ran at once on the same worker rather than on whichever took
    // it from the queue.
    for (const auto& thread : threads) {
        EXPECT_EQ(thread, threads.front());
    }
    handle.Stop();
}

TEST(RepeatableTaskTest, ExceptionFromAPassIsLoggedAndTheEndOfPassTransitionStillApplies) {
    struct Case {
        const char* name;
        Operation duringPass; // ScheduleTask stands for "nothing": the task stays Running
        int expectedPasses;
    };
    const Case cases[] = {
        {"left Running: the next pass is queued", Operation::ScheduleTask, 2},
        {"paused: Idle", Operation::Pause, 1},
        {"stopped: the waiting Stop returns", Operation::Stop, 1},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StdoutCapture capture;
        TaskExecutor executor(1);
        std::atomic<int> passes{0};
        std::latch started(1);
        std::latch mayThrow(1);
        std::atomic<bool> stopReturned{false};
        const auto handle = executor.CreateRepeatableTask([&](const RepeatableTaskHandle& self) {
            if (++passes == 1) {
                started.count_down();
                mayThrow.wait();
                throw std::runtime_error("kernel failed");
            }
            self.Pause();
        });
        handle.ScheduleTask();
        started.wait();
        if (c.duringPass == Operation::Stop) {
            std::latch stopping(1);
            std::thread stopper([&] {
                stopping.count_down();
                handle.Stop();
                stopReturned = true;
            });
            stopping.wait();
            EXPECT_TRUE(StaysFalseFor(stopReturned, 30ms));
            mayThrow.count_down();
            stopper.join();
        } else {
            if (c.duringPass == Operation::Pause) {
                handle.Pause();
            }
            mayThrow.count_down();
        }
        Drain(executor);
        EXPECT_EQ(passes.load(), c.expectedPasses);
        EXPECT_NE(capture.Text().find("Repeatable task pass threw an exception: kernel failed [ "), std::string::npos)
            << capture.Text();
        handle.Stop();
    }
}

TEST(RepeatableTaskTest, StopDestroysThePassFunctionWhileHandlesRemain) {
    const Watchdog watchdog;
    TaskExecutor executor(1);
    std::latch released(1);
    const auto handle = executor.CreateRepeatableTask([guard = std::make_shared<CountDownOnDestruction>(released)](
                                                          const RepeatableTaskHandle& self) { self.Pause(); });
    const auto copy = handle;
    handle.ScheduleTask();
    Drain(executor);
    copy.Stop();
    EXPECT_TRUE(released.try_wait());
}

TEST(RepeatableTaskTest, ATaskDoesNotKeepItsExecutorAlive) {
    const Watchdog watchdog;
    std::atomic<int> passes{0};
    RepeatableTaskHandle handle;
    {
        TaskExecutor executor(1);
        handle = executor.CreateRepeatableTask([&passes](const RepeatableTaskHandle&) { ++passes; });
    }
    handle.ScheduleTask(); // nothing to submit to: stays Queued
    handle.Pause();
    handle.ScheduleTask();
    handle.Stop(); // Queued: returns at once
    EXPECT_EQ(passes.load(), 0);
}

TEST(RepeatableTaskTest, ReleasingEveryHandleDuringAPassIsSafe) {
    const Watchdog watchdog;
    TaskExecutor executor(1);
    std::latch started(1);
    std::latch handlesGone(1);
    std::latch released(1);
    auto handle = std::make_unique<RepeatableTaskHandle>(executor.CreateRepeatableTask(
        [&, guard = std::make_shared<CountDownOnDestruction>(released)](const RepeatableTaskHandle& self) {
            self.Pause();
            started.count_down();
            handlesGone.wait();
        }));
    handle->ScheduleTask();
    started.wait();
    handle.reset(); // only the running pass holds the task now
    handlesGone.count_down();
    released.wait(); // the task went with the end of its pass
    Drain(executor);
}

// Random ScheduleTask and Pause calls from several threads while passes run on several workers: two passes of one
// task never overlap, and after Stop returns no pass runs again.
TEST(RepeatableTaskStressTest, PassesNeverOverlapAndNoneRunsAfterStop) {
    const Watchdog watchdog;
    TaskExecutor executor(4);
    constexpr int kTasks = 4;
    struct Tracked {
        std::atomic<bool> inside{false};
        std::atomic<int> overlaps{0};
        std::atomic<int> passes{0};
        std::atomic<bool> stopped{false};
        std::atomic<int> afterStop{0};
        RepeatableTaskHandle handle;
    };
    std::vector<std::unique_ptr<Tracked>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        auto tracked = std::make_unique<Tracked>();
        Tracked* raw = tracked.get();
        raw->handle = executor.CreateRepeatableTask(
            [raw](const RepeatableTaskHandle& self) {
                if (raw->stopped) {
                    ++raw->afterStop;
                }
                if (raw->inside.exchange(true)) {
                    ++raw->overlaps;
                }
                if (++raw->passes % 3 == 0) {
                    self.Pause();
                }
                raw->inside = false;
            },
            t % 2);
        tasks.push_back(std::move(tracked));
    }
    std::vector<std::thread> drivers;
    for (int d = 0; d < 4; ++d) {
        drivers.emplace_back([&, d] {
            std::minstd_rand random(static_cast<unsigned>(d + 1));
            for (int i = 0; i < 3000; ++i) {
                auto& tracked = *tasks[random() % kTasks];
                if (random() % 3 == 0) {
                    tracked.handle.Pause();
                } else {
                    tracked.handle.ScheduleTask();
                }
            }
        });
    }
    for (auto& driver : drivers) {
        driver.join();
    }
    // On a loaded machine the drivers may pause a task every time before a worker reaches it: with nobody pausing
    // now, one more request gives every task at least one pass before it stops.
    for (auto& tracked : tasks) {
        tracked->handle.ScheduleTask();
        while (tracked->passes.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (auto& tracked : tasks) {
        tracked->handle.Stop();
        tracked->stopped = true;
    }
    for (auto& tracked : tasks) {
        tracked->handle.ScheduleTask();
    }
    // Every worker runs a bottom-priority task only once nothing else is queued ahead of it.
    std::latch idle(4);
    for (int w = 0; w < 4; ++w) {
        executor.SubmitTask([&idle] { idle.count_down(); }, INT_MIN);
    }
    idle.wait();
    for (const auto& tracked : tasks) {
        EXPECT_EQ(tracked->overlaps.load(), 0);
        EXPECT_EQ(tracked->afterStop.load(), 0);
        EXPECT_GT(tracked->passes.load(), 0);
    }
}

} // namespace
