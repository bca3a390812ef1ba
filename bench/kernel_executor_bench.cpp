// Switching a node worker on and off, which the node runtime does on every change of its input pipe states. One
// iteration is one enable followed by one disable. Beside it in the same program:
//  - a bare mutex and flag toggled twice (the least any serialised switch costs);
//  - ScheduleTask and Pause on a bare repeatable task of the same pool (the pool's own share of the switch).
// The executor is measured with 16 and 256 registered workers, switching them in turn (an average walk of the
// executor's order) and switching only the last one (a full walk), and with redundant disables, which schedule nothing
// and so give the walk under the executor's mutex alone. An enable queues a pass and wakes a pool worker, which races
// the disable for the task: whatever that race costs is part of the figure, as it is in the server.

#include "graph/engine/execution/KernelExecutor.h"
#include "graph/engine/execution/KernelWorkerHandle.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The server is multi-threaded, and so must the process be from the first benchmark on: glibc's allocator and
// libstdc++'s shared pointers skip their atomic operations while a process has never started a thread.
const bool kMultiThreaded = [] {
    std::thread([] {}).join();
    return true;
}();

using Tervan::DependencyInjector;
using Tervan::Graph::EnableTask;
using Tervan::Graph::KernelExecutor;
using Tervan::Graph::KernelWorkerHandle;
using Tervan::Tasks::RepeatableTaskHandle;
using Tervan::Tasks::TaskExecutor;

constexpr size_t kPoolThreads = 2;

class FixedTaskExecutorProvider : public Tervan::Graph::TaskExecutorProvider {
public:
    explicit FixedTaskExecutorProvider(std::shared_ptr<TaskExecutor> pool) : mPool(std::move(pool)) {}
    std::shared_ptr<TaskExecutor> GetTaskExecutor() override { return mPool; }

private:
    std::shared_ptr<TaskExecutor> mPool;
};

// A pool, a kernel executor on it and `workers` registered workers (disabled, with empty passes).
struct Setup {
    explicit Setup(size_t workers) : pool(std::make_shared<TaskExecutor>(kPoolThreads)) {
        DependencyInjector injector;
        injector.Add(std::make_shared<FixedTaskExecutorProvider>(pool));
        executor = std::make_shared<KernelExecutor>(injector);
        for (size_t i = 0; i < workers; ++i) {
            handles.push_back(executor->RegisterKernelWorker([] {}, 0, EnableTask::Disabled));
        }
    }
    ~Setup() {
        handles.clear(); // unregister before the executor and the pool go
        executor.reset();
    }

    std::shared_ptr<TaskExecutor> pool;
    std::shared_ptr<KernelExecutor> executor;
    std::vector<std::unique_ptr<KernelWorkerHandle>> handles;
};

void BM_BaselineMutexFlagToggle(benchmark::State& state) {
    std::mutex mutex;
    bool enabled = false;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            enabled = true;
        }
        {
            std::lock_guard lock(mutex);
            enabled = false;
        }
        benchmark::DoNotOptimize(enabled);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMutexFlagToggle);

void BM_BaselineRepeatableTaskScheduleAndPause(benchmark::State& state) {
    TaskExecutor pool(kPoolThreads);
    const RepeatableTaskHandle task = pool.CreateRepeatableTask([](const RepeatableTaskHandle&) {});
    for (auto _ : state) {
        task.ScheduleTask();
        task.Pause();
    }
    state.SetItemsProcessed(state.iterations());
    task.Stop();
}
BENCHMARK(BM_BaselineRepeatableTaskScheduleAndPause);

void BM_KernelWorkerEnableDisable(benchmark::State& state) {
    Setup setup(static_cast<size_t>(state.range(0)));
    size_t next = 0;
    for (auto _ : state) {
        KernelWorkerHandle& handle = *setup.handles[next];
        handle.Enable(EnableTask::Enabled);
        handle.Enable(EnableTask::Disabled);
        next = next + 1 == setup.handles.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelWorkerEnableDisable)->Arg(16)->Arg(256);

void BM_KernelWorkerEnableDisableLast(benchmark::State& state) {
    Setup setup(static_cast<size_t>(state.range(0)));
    KernelWorkerHandle& handle = *setup.handles.back();
    for (auto _ : state) {
        handle.Enable(EnableTask::Enabled);
        handle.Enable(EnableTask::Disabled);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelWorkerEnableDisableLast)->Arg(16)->Arg(256);

void BM_KernelWorkerRedundantDisable(benchmark::State& state) {
    Setup setup(static_cast<size_t>(state.range(0)));
    size_t next = 0;
    for (auto _ : state) {
        setup.handles[next]->Enable(EnableTask::Disabled);
        next = next + 1 == setup.handles.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelWorkerRedundantDisable)->Arg(16)->Arg(256);

} // namespace
