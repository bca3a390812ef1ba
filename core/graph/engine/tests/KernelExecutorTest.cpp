#include "graph/engine/execution/DefaultKernelExecutorProvider.h"
#include "graph/engine/execution/KernelExecutor.h"
#include "graph/engine/execution/KernelExecutorProvider.h"
#include "graph/engine/execution/KernelWorkerHandle.h"
#include "graph/engine/execution/detail/KernelExecutorInternals.h"
#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TaskExecutorTestSupport::CountDownOnDestruction;
using TaskExecutorTestSupport::StaysFalseFor;
using TaskExecutorTestSupport::WorkerGate;
using Tervan::DependencyInjector;
using Tervan::Graph::DefaultKernelExecutorProvider;
using Tervan::Graph::DefaultTaskExecutorProvider;
using Tervan::Graph::EnableTask;
using Tervan::Graph::KernelExecutor;
using Tervan::Graph::KernelExecutorProvider;
using Tervan::Graph::KernelExecutorStatus;
using Tervan::Graph::KernelWorkerHandle;
using Tervan::Graph::TaskExecutorProvider;
using Tervan::Graph::TaskId;
using Tervan::Graph::Detail::KernelExecutorInternals;
using Tervan::Tasks::TaskExecutor;
using TestSupport::MessageOf;
using TestSupport::StdoutCapture;
using TestSupport::Watchdog;

// Hands out a pool made by the test, so that the test chooses its worker count and outlives the executor with it.
class FixedTaskExecutorProvider : public TaskExecutorProvider {
public:
    explicit FixedTaskExecutorProvider(std::shared_ptr<TaskExecutor> pool) : mPool(std::move(pool)) {}
    std::shared_ptr<TaskExecutor> GetTaskExecutor() override { return mPool; }

private:
    std::shared_ptr<TaskExecutor> mPool;
};

DependencyInjector InjectorWith(std::shared_ptr<TaskExecutor> pool) {
    DependencyInjector injector;
    injector.Add(std::make_shared<FixedTaskExecutorProvider>(std::move(pool)));
    return injector;
}

// A pool and kernel executor internals on it, for the operations that only the internals offer (status, unknown ids).
struct Executor {
    explicit Executor(size_t threads)
        : pool(std::make_shared<TaskExecutor>(threads)),
          internals(std::make_shared<KernelExecutorInternals>(InjectorWith(pool))) {}

    std::shared_ptr<TaskExecutor> pool;
    std::shared_ptr<KernelExecutorInternals> internals;
};

// Waits for a task queued now at priority 0. On a one-worker pool every pass queued before it at that priority, and
// any pass that is running, has then ended; a worker that is disabled has then stopped for good.
void Settle(TaskExecutor& pool) {
    auto done = std::make_shared<std::latch>(1);
    pool.SubmitTask([done] { done->count_down(); }, 0);
    done->wait();
}

// Counts the passes of one worker and lets the test wait for a number of them.
class PassCounter {
public:
    void Count() {
        {
            std::lock_guard lock(mMutex);
            ++mPasses;
        }
        mChanged.notify_all();
    }
    void WaitFor(int64_t passes) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mPasses >= passes; });
    }
    int64_t Passes() const {
        std::lock_guard lock(mMutex);
        return mPasses;
    }

private:
    mutable std::mutex mMutex; // guards mPasses; a leaf lock
    std::condition_variable mChanged;
    int64_t mPasses = 0;
};

std::vector<TaskId> IdsOf(const KernelExecutorStatus& status) {
    std::vector<TaskId> ids;
    for (const auto& worker : status.workers) {
        ids.push_back(worker.id);
    }
    return ids;
}

TEST(KernelExecutorTest, CreationNeedsATaskExecutorProvider) {
    const DependencyInjector empty;
    EXPECT_EQ(MessageOf<Tervan::TervanException>([&] { KernelExecutor executor(empty); }),
              "Unable to obtain desired interface");
    EXPECT_EQ(MessageOf<Tervan::TervanException>([&] { DefaultKernelExecutorProvider provider(empty); }),
              "Unable to obtain desired interface");
}

TEST(KernelExecutorTest, ProviderHandsOutOneExecutorThatRunsWorkers) {
    const Watchdog watchdog;
    DependencyInjector injector;
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<DefaultKernelExecutorProvider>(injector));

    const auto provider = Tervan::RequireProvider<KernelExecutorProvider>(injector);
    const auto executor = provider->GetKernelExecutor();
    ASSERT_NE(executor, nullptr);
    EXPECT_EQ(provider->GetKernelExecutor(), executor);

    PassCounter passes;
    auto handle = executor->RegisterKernelWorker([&] { passes.Count(); }, 0, EnableTask::Enabled);
    passes.WaitFor(3);
    handle.reset();
}

TEST(KernelExecutorTest, IdsCountFromZeroAndAreNeverReused) {
    Executor executor(1);
    std::vector<std::unique_ptr<KernelWorkerHandle>> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(executor.internals->RegisterKernelWorker([] {}, 0, EnableTask::Disabled));
    }
    EXPECT_EQ(IdsOf(executor.internals->GetStatus()), (std::vector<TaskId>{0, 1, 2}));

    handles[1].reset();
    handles.push_back(executor.internals->RegisterKernelWorker([] {}, 0, EnableTask::Disabled));
    EXPECT_EQ(IdsOf(executor.internals->GetStatus()), (std::vector<TaskId>{0, 2, 3}));
}

// A worker runs pass after pass while enabled; once disabled, the pass that may be running is its last.
TEST(KernelExecutorTest, EnabledWorkerRunsPassesUntilDisabled) {
    const Watchdog watchdog;
    for (const EnableTask registered : {EnableTask::Enabled, EnableTask::Disabled}) {
        SCOPED_TRACE(registered == EnableTask::Enabled ? "registered enabled" : "registered disabled, then enabled");
        Executor executor(1);
        PassCounter passes;
        auto handle = executor.internals->RegisterKernelWorker([&] { passes.Count(); }, 0, registered);
        if (registered == EnableTask::Disabled) {
            Settle(*executor.pool);
            EXPECT_EQ(passes.Passes(), 0);
            handle->Enable(EnableTask::Enabled);
        }
        passes.WaitFor(3);

        handle->Enable(EnableTask::Disabled);
        Settle(*executor.pool);
        const int64_t last = passes.Passes();
        Settle(*executor.pool);
        EXPECT_EQ(passes.Passes(), last);
    }
}

// How a node drains its input: its pass disables its own worker, and an enable from outside starts it again.
TEST(KernelExecutorTest, WorkerDisablingItselfStopsAfterThatPass) {
    const Watchdog watchdog;
    Executor executor(1);
    PassCounter passes;
    std::unique_ptr<KernelWorkerHandle> handle;
    handle = executor.internals->RegisterKernelWorker(
        [&] {
            passes.Count();
            if (passes.Passes() % 5 == 0) {
                handle->Enable(EnableTask::Disabled);
            }
        },
        0, EnableTask::Disabled);
    handle->Enable(EnableTask::Enabled);
    passes.WaitFor(5);
    Settle(*executor.pool);
    EXPECT_EQ(passes.Passes(), 5);
    EXPECT_EQ(executor.internals->GetStatus().enabledCount, 0u);

    handle->Enable(EnableTask::Enabled);
    passes.WaitFor(10);
    Settle(*executor.pool);
    EXPECT_EQ(passes.Passes(), 10);
}

TEST(KernelExecutorTest, EnablingAndDisablingAreIdempotent) {
    enum class Op { Enable, Disable, PauseAll, ResumeAll };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        uint64_t enabledCount;
        bool paused;
    };
    const Case cases[] = {
        {"enabled twice counts once", {Op::Enable, Op::Enable}, 1, false},
        {"disabling a disabled worker", {Op::Disable}, 0, false},
        {"disabled twice", {Op::Enable, Op::Disable, Op::Disable}, 0, false},
        {"enabled again", {Op::Enable, Op::Disable, Op::Enable}, 1, false},
        {"enabled twice while paused", {Op::PauseAll, Op::Enable, Op::Enable}, 1, true},
        {"pausing keeps the worker enabled", {Op::Enable, Op::PauseAll, Op::PauseAll}, 1, true},
        {"disabled while paused", {Op::Enable, Op::PauseAll, Op::Disable, Op::ResumeAll}, 0, false},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Executor executor(1);
        const auto other = executor.internals->RegisterKernelWorker([] {}, 0, EnableTask::Disabled);
        const auto handle = executor.internals->RegisterKernelWorker([] {}, 0, EnableTask::Disabled);
        for (const Op op : c.ops) {
            switch (op) {
                case Op::Enable:
                    handle->Enable(EnableTask::Enabled);
                    break;
                case Op::Disable:
                    handle->Enable(EnableTask::Disabled);
                    break;
                case Op::PauseAll:
                    executor.internals->PauseAllWorkers();
                    break;
                case Op::ResumeAll:
                    executor.internals->ResumeAllWorkers();
                    break;
            }
        }
        const auto status = executor.internals->GetStatus();
        EXPECT_EQ(status.enabledCount, c.enabledCount);
        EXPECT_EQ(status.enabledWorkers, c.enabledCount);
        EXPECT_EQ(status.paused, c.paused);
        ASSERT_EQ(status.workers.size(), 2u);
        EXPECT_FALSE(status.workers[0].enabled);
        EXPECT_EQ(status.workers[1].enabled, c.enabledCount == 1);
    }
}

TEST(KernelExecutorTest, DisableDoesNotWaitForARunningPass) {
    const Watchdog watchdog;
    Executor executor(1);
    std::latch started(1);
    std::latch release(1);
    PassCounter passes;
    const auto handle = executor.internals->RegisterKernelWorker(
        [&] {
            if (passes.Passes() == 0) {
                started.count_down();
                release.wait();
            }
            passes.Count();
        },
        0, EnableTask::Enabled);
    started.wait();

    handle->Enable(EnableTask::Disabled); // would never return if it waited for the pass
    EXPECT_EQ(executor.internals->GetStatus().enabledCount, 0u);

    release.count_down();
    Settle(*executor.pool);
    EXPECT_EQ(passes.Passes(), 1);
}

// Unregistering returns only after the running pass; it waits without the executor's mutex, since the pass may call
// into the executor (here it enables and disables another worker), and it releases the worker's function.
TEST(KernelExecutorTest, UnregisterWaitsForARunningPassAndReleasesTheWorker) {
    const Watchdog watchdog;
    Executor executor(2);
    const auto other = executor.internals->RegisterKernelWorker([] {}, 0, EnableTask::Disabled);
    std::latch started(1);
    std::latch release(1);
    std::latch workerReleased(1);
    PassCounter passes;
    auto handle = executor.internals->RegisterKernelWorker(
        [&, guard = std::make_shared<CountDownOnDestruction>(workerReleased)] {
            if (passes.Passes() == 0) {
                started.count_down();
                release.wait();
                other->Enable(EnableTask::Enabled);
                other->Enable(EnableTask::Disabled);
            }
            passes.Count();
        },
        0, EnableTask::Enabled);
    started.wait();

    std::atomic<bool> returned{false};
    std::thread unregistering([&] {
        handle.reset();
        returned = true;
    });
    EXPECT_TRUE(StaysFalseFor(returned, 30ms));
    release.count_down();
    unregistering.join();

    EXPECT_TRUE(workerReleased.try_wait());
    EXPECT_EQ(passes.Passes(), 1);
    const auto status = executor.internals->GetStatus();
    EXPECT_EQ(IdsOf(status), (std::vector<TaskId>{0}));
    EXPECT_EQ(status.enabledCount, 0u);
}

TEST(KernelExecutorTest, PauseAllWorkersSuspendsEnabledWorkersUntilResumed) {
    const Watchdog watchdog;
    Executor executor(1);
    std::array<PassCounter, 4> passes;
    std::vector<std::unique_ptr<KernelWorkerHandle>> handles;
    for (size_t i = 0; i < 2; ++i) {
        handles.push_back(
            executor.internals->RegisterKernelWorker([&, i] { passes[i].Count(); }, 0, EnableTask::Enabled));
    }
    handles.push_back(executor.internals->RegisterKernelWorker([&] { passes[2].Count(); }, 0, EnableTask::Disabled));
    passes[0].WaitFor(1);
    passes[1].WaitFor(1);

    executor.internals->PauseAllWorkers();
    Settle(*executor.pool);
    const int64_t first = passes[0].Passes();
    const int64_t second = passes[1].Passes();

    // While paused, enabling counts a worker but runs nothing.
    handles[2]->Enable(EnableTask::Enabled);
    handles.push_back(executor.internals->RegisterKernelWorker([&] { passes[3].Count(); }, 0, EnableTask::Enabled));
    Settle(*executor.pool);
    EXPECT_EQ(passes[0].Passes(), first);
    EXPECT_EQ(passes[1].Passes(), second);
    EXPECT_EQ(passes[2].Passes(), 0);
    EXPECT_EQ(passes[3].Passes(), 0);
    auto status = executor.internals->GetStatus();
    EXPECT_TRUE(status.paused);
    EXPECT_EQ(status.enabledCount, 4u);
    EXPECT_EQ(status.enabledWorkers, 4u);

    executor.internals->ResumeAllWorkers();
    passes[0].WaitFor(first + 1);
    passes[1].WaitFor(second + 1);
    passes[2].WaitFor(1);
    passes[3].WaitFor(1);
    status = executor.internals->GetStatus();
    EXPECT_FALSE(status.paused);
    EXPECT_EQ(status.enabledCount, 4u);
}

// The low 32 bits of a worker's priority, as a signed number, are its pool priority; re-prioritising moves it in the
// executor's order only.
TEST(KernelExecutorTest, PrioritiesOrderPassesOnAOneWorkerPool) {
    const Watchdog watchdog;
    Executor executor(1);
    struct Worker {
        const char* name;
        uint64_t priority;
    };
    const Worker workers[] = {
        {"zero", 0},
        {"minus one", 0xFFFFFFFFu},
        {"five", 5},
        {"seven", (uint64_t{1} << 32) | 7},
        {"one, re-prioritised to nine", 1},
    };
    constexpr size_t kWorkers = std::size(workers);

    std::mutex mutex; // guards order
    std::vector<std::string> order;
    std::latch allRan(kWorkers);
    std::array<std::unique_ptr<KernelWorkerHandle>, kWorkers> handles;
    {
        WorkerGate gate(*executor.pool);
        for (size_t i = 0; i < kWorkers; ++i) {
            handles[i] = executor.internals->RegisterKernelWorker(
                [&, i] {
                    {
                        std::lock_guard lock(mutex);
                        order.push_back(workers[i].name);
                    }
                    handles[i]->Enable(EnableTask::Disabled);
                    allRan.count_down();
                },
                workers[i].priority, EnableTask::Enabled);
        }
        handles[4]->SetPriority(9);
    }
    allRan.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"seven", "five", "one, re-prioritised to nine", "zero", "minus one"}));

    const auto status = executor.internals->GetStatus();
    EXPECT_EQ(IdsOf(status), (std::vector<TaskId>{0, 2, 4, 1, 3}));
    EXPECT_EQ(status.workers[2].priority, 9u);
    EXPECT_EQ(status.workers[4].priority, (uint64_t{1} << 32) | 7);
}

TEST(KernelExecutorTest, SetPriorityMovesTheWorkerAfterThoseOfThatPriority) {
    Executor executor(1);
    std::vector<std::unique_ptr<KernelWorkerHandle>> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(executor.internals->RegisterKernelWorker([] {}, 0, EnableTask::Disabled));
    }
    handles[0]->SetPriority(5);
    auto status = executor.internals->GetStatus();
    EXPECT_EQ(IdsOf(status), (std::vector<TaskId>{1, 2, 0}));
    EXPECT_EQ(status.workers[2].priority, 5u);

    handles[1]->SetPriority(5);
    EXPECT_EQ(IdsOf(executor.internals->GetStatus()), (std::vector<TaskId>{2, 0, 1}));
    handles[2]->SetPriority(0); // its own priority: still moves behind the others of that priority, here none
    EXPECT_EQ(IdsOf(executor.internals->GetStatus()), (std::vector<TaskId>{2, 0, 1}));
}

TEST(KernelExecutorTest, UnknownIds) {
    Executor executor(1);
    executor.internals->EnableKernelWorker(42, EnableTask::Enabled); // nothing registered at all
    const auto handle = executor.internals->RegisterKernelWorker([] {}, 0, EnableTask::Disabled);

    executor.internals->EnableKernelWorker(42, EnableTask::Enabled);
    auto status = executor.internals->GetStatus();
    EXPECT_EQ(status.enabledCount, 0u);
    EXPECT_FALSE(status.workers[0].enabled);

    EXPECT_EQ(MessageOf<std::runtime_error>([&] { executor.internals->SetKernelWorkerPriority(42, 1); }),
              "TaskId not found in mTasks");
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { executor.internals->UnregisterKernelWorker(42); }),
              "Unknown TaskId provided to UnregisterKernelWorker");
    status = executor.internals->GetStatus();
    EXPECT_EQ(IdsOf(status), (std::vector<TaskId>{0}));
    EXPECT_EQ(status.workers[0].priority, 0u);
}

// Releasing the executor stops every worker, waiting for a running pass and releasing the workers' functions; the
// handles then do nothing.
TEST(KernelExecutorTest, ReleasingTheExecutorStopsWorkersAndLeavesHandlesInert) {
    const Watchdog watchdog;
    const auto pool = std::make_shared<TaskExecutor>(2);
    auto executor = std::make_shared<KernelExecutor>(InjectorWith(pool));
    std::latch started(1);
    std::latch release(1);
    std::latch workersReleased(2);
    PassCounter blocking;
    PassCounter spinning;
    auto blockingHandle = executor->RegisterKernelWorker(
        [&, guard = std::make_shared<CountDownOnDestruction>(workersReleased)] {
            if (blocking.Passes() == 0) {
                started.count_down();
                release.wait();
            }
            blocking.Count();
        },
        0, EnableTask::Enabled);
    auto spinningHandle = executor->RegisterKernelWorker(
        [&, guard = std::make_shared<CountDownOnDestruction>(workersReleased)] { spinning.Count(); }, 0,
        EnableTask::Enabled);
    started.wait();
    spinning.WaitFor(1);

    std::atomic<bool> returned{false};
    std::thread releasing([&] {
        executor.reset();
        returned = true;
    });
    EXPECT_TRUE(StaysFalseFor(returned, 30ms));
    release.count_down();
    releasing.join();
    EXPECT_TRUE(workersReleased.try_wait());

    const int64_t blockingPasses = blocking.Passes();
    const int64_t spinningPasses = spinning.Passes();
    blockingHandle->Enable(EnableTask::Enabled);
    spinningHandle->Enable(EnableTask::Disabled);
    spinningHandle->Enable(EnableTask::Enabled);
    blockingHandle->SetPriority(7);
    blockingHandle.reset();
    spinningHandle.reset();
    Settle(*pool);
    Settle(*pool);
    EXPECT_EQ(blocking.Passes(), blockingPasses);
    EXPECT_EQ(spinning.Passes(), spinningPasses);
}

// A worker's pass destroys its own handle. It cannot wait for itself: the call returns, the worker never runs again,
// and its function is released when the pass has ended (LeakSanitizer would report the task otherwise).
TEST(KernelExecutorTest, HandleDestroyedFromItsOwnPass) {
    enum class Before { Nothing, Disable, PauseAll };
    struct Case {
        const char* name;
        Before before;   // what the pass does before it destroys its handle
        bool throwAfter; // and whether it throws afterwards
    };
    const Case cases[] = {
        {"enabled worker", Before::Nothing, false},
        {"worker that disabled itself first", Before::Disable, false},
        {"while the executor is paused", Before::PauseAll, false},
        {"pass that throws afterwards", Before::Nothing, true},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StdoutCapture capture;
        Executor executor(2);
        PassCounter passes;
        std::latch destroyed(1);
        std::latch workerReleased(1);
        std::unique_ptr<KernelWorkerHandle> handle;
        handle = executor.internals->RegisterKernelWorker(
            [&, guard = std::make_shared<CountDownOnDestruction>(workerReleased)] {
                passes.Count();
                if (passes.Passes() < 3) {
                    return;
                }
                switch (c.before) {
                    case Before::Nothing:
                        break;
                    case Before::Disable:
                        handle->Enable(EnableTask::Disabled);
                        break;
                    case Before::PauseAll:
                        executor.internals->PauseAllWorkers();
                        break;
                }
                handle.reset();
                destroyed.count_down();
                if (c.throwAfter) {
                    throw std::runtime_error("failed after unregistering");
                }
            },
            0, EnableTask::Disabled);
        handle->Enable(EnableTask::Enabled);

        destroyed.wait();
        workerReleased.wait();
        const auto status = executor.internals->GetStatus();
        EXPECT_TRUE(status.workers.empty());
        EXPECT_EQ(status.enabledCount, 0u);
        executor.internals->ResumeAllWorkers();
        Settle(*executor.pool);
        Settle(*executor.pool);
        EXPECT_EQ(passes.Passes(), 3);
    }
}

// The last share of the executor goes inside a pass of one of its workers: the other workers are stopped (waiting for
// their passes), the releasing one is not waited for, and both workers' functions are released.
TEST(KernelExecutorTest, LastExecutorShareReleasedFromItsOwnWorkersPass) {
    const Watchdog watchdog;
    const auto pool = std::make_shared<TaskExecutor>(2);
    auto executor = std::make_shared<KernelExecutor>(InjectorWith(pool));
    std::latch workersReleased(2);
    std::latch executorReleased(1);
    PassCounter spinning;
    PassCounter releasing;
    const auto spinningHandle = executor->RegisterKernelWorker(
        [&, guard = std::make_shared<CountDownOnDestruction>(workersReleased)] { spinning.Count(); }, 0,
        EnableTask::Enabled);
    spinning.WaitFor(1);
    // Registered disabled and enabled by the test, whose Enable holds a share of the executor while it runs: the pass
    // releases its share only after that, so that it is the last.
    std::latch mayRelease(1);
    KernelExecutor& registering = *executor;
    const auto releasingHandle = registering.RegisterKernelWorker(
        [&, owned = std::move(executor), guard = std::make_shared<CountDownOnDestruction>(workersReleased)]() mutable {
            releasing.Count();
            if (releasing.Passes() == 2) {
                mayRelease.wait();
                owned.reset(); // the last share
                executorReleased.count_down();
            }
        },
        0, EnableTask::Disabled);
    releasingHandle->Enable(EnableTask::Enabled);
    mayRelease.count_down();

    executorReleased.wait();
    workersReleased.wait();
    const int64_t passes = spinning.Passes();
    Settle(*pool);
    Settle(*pool);
    EXPECT_EQ(spinning.Passes(), passes);
    EXPECT_EQ(releasing.Passes(), 2);
}

TEST(KernelExecutorTest, ExceptionInAPassIsLoggedAndTheWorkerRunsOn) {
    const Watchdog watchdog;
    const StdoutCapture capture;
    Executor executor(1);
    PassCounter passes;
    auto handle = executor.internals->RegisterKernelWorker(
        [&] {
            passes.Count();
            if (passes.Passes() == 1) {
                throw std::runtime_error("kernel failed");
            }
        },
        0, EnableTask::Enabled);
    passes.WaitFor(3);
    handle.reset();
    EXPECT_NE(capture.Text().find("threw an exception: kernel failed"), std::string::npos) << capture.Text();
    EXPECT_EQ(executor.internals->GetStatus().workers.size(), 0u);
}

// One worker of the stress test: counts its passes, notices two passes at once, and disables itself every third pass
// (as a node does once its input is drained) until told to stop doing so.
class StressWorker {
public:
    // Called at the start of a pass; true when the pass should disable its worker.
    bool BeginPass() {
        std::lock_guard lock(mMutex);
        if (mRunning != 0) {
            ++mOverlaps;
        }
        ++mRunning;
        ++mPasses;
        return mSelfDisabling && mPasses % 3 == 0;
    }
    void EndPass() {
        {
            std::lock_guard lock(mMutex);
            --mRunning;
        }
        mChanged.notify_all();
    }
    // After this, no pass disables the worker any more (a pass that was going to has ended).
    void StopSelfDisabling() {
        std::unique_lock lock(mMutex);
        mSelfDisabling = false;
        mChanged.wait(lock, [&] { return mRunning == 0; });
    }
    void WaitForPasses(int64_t passes) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mPasses >= passes; });
    }
    int64_t Passes() const {
        std::lock_guard lock(mMutex);
        return mPasses;
    }
    int64_t Overlaps() const {
        std::lock_guard lock(mMutex);
        return mOverlaps;
    }

    std::unique_ptr<KernelWorkerHandle> mHandle;
    KernelWorkerHandle* mSelf = nullptr; // what the passes use: valid until the unregistration has returned

private:
    mutable std::mutex mMutex; // guards the counts and flags below; a leaf lock, never held while calling the executor
    std::condition_variable mChanged;
    int64_t mPasses = 0;
    int64_t mRunning = 0;
    int64_t mOverlaps = 0;
    bool mSelfDisabling = true;
};

// Many workers switched on and off from several threads, and from their own passes, while they are re-prioritised,
// the executor is paused and resumed, and other workers come and go. No worker may run two passes at once, the counts
// must agree at the end, and no enable may be lost: every worker runs again once enabled.
TEST(KernelExecutorTest, StressEnableAndDisableFromSeveralThreads) {
    constexpr size_t kWorkers = 64;
    constexpr size_t kTogglers = 4;
    constexpr int kIterations = 3000;
    const Watchdog watchdog(std::chrono::seconds(240));
    Executor executor(4);

    std::array<StressWorker, kWorkers> workers;
    for (size_t i = 0; i < kWorkers; ++i) {
        StressWorker& worker = workers[i];
        worker.mHandle = executor.internals->RegisterKernelWorker(
            [&worker] {
                if (worker.BeginPass()) {
                    worker.mSelf->Enable(EnableTask::Disabled);
                }
                worker.EndPass();
            },
            i % 3, EnableTask::Disabled);
        worker.mSelf = worker.mHandle.get();
        if (i % 2 == 0) {
            worker.mHandle->Enable(EnableTask::Enabled);
        }
    }

    std::latch start(kTogglers + 3);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kTogglers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                StressWorker& worker = workers[random() % kWorkers];
                worker.mHandle->Enable(random() % 2 == 0 ? EnableTask::Enabled : EnableTask::Disabled);
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(100);
        start.arrive_and_wait();
        for (int i = 0; i < kIterations; ++i) {
            workers[random() % kWorkers].mHandle->SetPriority(random() % 4);
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kIterations / 10; ++i) {
            executor.internals->PauseAllWorkers();
            executor.internals->ResumeAllWorkers();
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kIterations / 10; ++i) {
            auto passing = executor.internals->RegisterKernelWorker([] {}, 1, EnableTask::Enabled);
            passing->Enable(EnableTask::Disabled);
            passing->Enable(EnableTask::Enabled);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    auto status = executor.internals->GetStatus();
    EXPECT_FALSE(status.paused);
    EXPECT_EQ(status.workers.size(), kWorkers);
    EXPECT_EQ(status.enabledCount, status.enabledWorkers);

    for (auto& worker : workers) {
        worker.StopSelfDisabling();
        const int64_t before = worker.Passes();
        worker.mHandle->Enable(EnableTask::Enabled);
        worker.WaitForPasses(before + 1);
        worker.mHandle->Enable(EnableTask::Disabled);
    }
    status = executor.internals->GetStatus();
    EXPECT_EQ(status.enabledCount, 0u);
    EXPECT_EQ(status.enabledWorkers, 0u);
    for (auto& worker : workers) {
        EXPECT_EQ(worker.Overlaps(), 0);
        worker.mHandle.reset();
    }
}

// ---- parking

// A worker that parks itself in every pass, as a node with nothing left to read does.
struct ParkingWorker {
    explicit ParkingWorker(Executor& executor) {
        handle = executor.internals->RegisterKernelWorker(
            [this] {
                counter.Count();
                if (KernelWorkerHandle* const self = target.load()) {
                    self->Park();
                }
            },
            0, EnableTask::Disabled);
        target.store(handle.get());
        handle->Enable(EnableTask::Enabled);
    }

    PassCounter counter;
    std::atomic<KernelWorkerHandle*> target{nullptr};
    std::unique_ptr<KernelWorkerHandle> handle;
};

TEST(KernelWorkerParkTest, AParkedWorkerStaysEnabledAndRunsOnlyWhenWoken) {
    const Watchdog watchdog;
    Executor executor(1);
    ParkingWorker worker(executor);
    worker.counter.WaitFor(1);
    Settle(*executor.pool);
    Settle(*executor.pool);
    EXPECT_EQ(worker.counter.Passes(), 1);
    const auto status = executor.internals->GetStatus();
    EXPECT_EQ(status.enabledCount, 1u);
    EXPECT_TRUE(status.workers.at(0).enabled);

    // Each wake runs one pass (which parks again); a wake of a worker that is not parked adds none. The pool's one
    // worker is held meanwhile, so that the pass cannot run and park between the two wakes.
    {
        WorkerGate gate(*executor.pool);
        worker.handle->Wake();
        worker.handle->Wake();
    }
    worker.counter.WaitFor(2);
    Settle(*executor.pool);
    EXPECT_EQ(worker.counter.Passes(), 2);
}

TEST(KernelWorkerParkTest, AParkOutlastsDisablingAndPausingAndAWakeMeanwhileIsKept) {
    const Watchdog watchdog;
    Executor executor(1);
    ParkingWorker worker(executor);
    worker.counter.WaitFor(1);
    Settle(*executor.pool);

    // Pausing and resuming the executor, or disabling and enabling the worker, does not run a parked worker.
    executor.internals->PauseAllWorkers();
    executor.internals->ResumeAllWorkers();
    worker.handle->Enable(EnableTask::Disabled);
    worker.handle->Enable(EnableTask::Enabled);
    Settle(*executor.pool);
    EXPECT_EQ(worker.counter.Passes(), 1);

    // A wake while paused or disabled runs nothing then, and one pass once the worker is wanted again.
    executor.internals->PauseAllWorkers();
    worker.handle->Wake();
    Settle(*executor.pool);
    EXPECT_EQ(worker.counter.Passes(), 1);
    executor.internals->ResumeAllWorkers();
    worker.counter.WaitFor(2);
    Settle(*executor.pool);

    worker.handle->Enable(EnableTask::Disabled);
    worker.handle->Wake();
    Settle(*executor.pool);
    EXPECT_EQ(worker.counter.Passes(), 2);
    worker.handle->Enable(EnableTask::Enabled);
    worker.counter.WaitFor(3);
    Settle(*executor.pool);
    EXPECT_EQ(worker.counter.Passes(), 3);
    EXPECT_EQ(executor.internals->GetStatus().enabledCount, 1u);
}

// Work handed over by several threads, each waking the worker after adding its share, while the worker takes what is
// there, parks, and looks once more (waking itself if something came meanwhile): no share is ever left behind.
TEST(KernelWorkerParkTest, WakesRacingWithParksLeaveNoWorkBehind) {
    const Watchdog watchdog(120s, "WakesRacingWithParks");
    constexpr int kThreads = 3;
    constexpr uint64_t kShares = 3000;
    Executor executor(2);
    std::atomic<uint64_t> pending{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<int> overlapping{0};
    std::atomic<int> running{0};
    std::atomic<KernelWorkerHandle*> target{nullptr};
    auto handle = executor.internals->RegisterKernelWorker(
        [&] {
            if (running.fetch_add(1) != 0) {
                overlapping.fetch_add(1);
            }
            taken.fetch_add(pending.exchange(0));
            if (KernelWorkerHandle* const self = target.load()) {
                self->Park();
                if (pending.load() != 0) {
                    self->Wake();
                }
            }
            running.fetch_sub(1);
        },
        0, EnableTask::Disabled);
    target.store(handle.get());
    handle->Enable(EnableTask::Enabled);

    std::latch ready(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.arrive_and_wait();
            for (uint64_t i = 0; i < kShares; ++i) {
                pending.fetch_add(1);
                handle->Wake();
                if (i % 8 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    while (taken.load() != kThreads * kShares) {
        std::this_thread::yield();
    }
    EXPECT_EQ(overlapping.load(), 0);
    handle.reset();
}

} // namespace
