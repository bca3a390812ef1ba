// A synchronous store dispatch of a small state (clone, apply, publish, submit one notification task), beside
// baselines in the same program:
//  - a mutex and a shared_ptr copy of the same state (what any copy-on-write state holder pays);
//  - the same plus one bare task submitted to the same pool (what the notification adds on top).
// The store variants: the action applies itself; the action goes through a reducer; a thunk dispatches it; and an
// action applied by itself with one subscriber, whose notification tasks then run on the pool meanwhile.

#include "tervan_base/redux/Action.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"
#include "tervan_base/TypeId.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Tervan::Redux::Action;
using Tervan::Redux::ReduxStore;
using Tervan::Redux::State;
using Tervan::Tasks::TaskExecutor;

// A small record of the size of a node's execution state: a few counters and a name.
class SmallState final : public virtual State {
public:
    TERVAN_DECLARE_TYPE_ID();
    SmallState() : State(SmallState::TypeId()) {}
    std::shared_ptr<State> Clone() const override { return std::make_shared<SmallState>(*this); }

    int64_t mCount = 0;
    int64_t mBytes = 0;
    int32_t mExecution = 0;
    std::string mName = "node"; // fits the short-string buffer, as short names do
};
TERVAN_DEFINE_TYPE_ID(SmallState, "ReduxBench::SmallState")

class Increment final : public Action {
public:
    TERVAN_DECLARE_TYPE_ID();
    Increment() : Action(Increment::TypeId()) {}
    bool Apply(State& state) const override {
        auto& small = dynamic_cast<SmallState&>(state);
        ++small.mCount;
        small.mBytes += 64;
        return true;
    }
};
TERVAN_DEFINE_TYPE_ID(Increment, "ReduxBench::Increment")

// Left to the reducer.
class Reduced final : public Action {
public:
    TERVAN_DECLARE_TYPE_ID();
    Reduced() : Action(Reduced::TypeId()) {}
};
TERVAN_DEFINE_TYPE_ID(Reduced, "ReduxBench::Reduced")

// Handled by a thunk that dispatches an Increment.
class Command final : public Action {
public:
    TERVAN_DECLARE_TYPE_ID();
    Command() : Action(Command::TypeId()) {}
};
TERVAN_DEFINE_TYPE_ID(Command, "ReduxBench::Command")

class ExecutorProvider final : public Tervan::Graph::TaskExecutorProvider {
public:
    explicit ExecutorProvider(std::shared_ptr<TaskExecutor> executor) : mExecutor(std::move(executor)) {}
    std::shared_ptr<TaskExecutor> GetTaskExecutor() override { return mExecutor; }

private:
    std::shared_ptr<TaskExecutor> mExecutor;
};

// Waits until the pool has run everything queued before (one worker: a bottom-priority task runs last).
void Drain(TaskExecutor& executor) {
    std::latch done(1);
    executor.SubmitTask([&done] { done.count_down(); }, INT_MIN);
    done.wait();
}

enum class Route { Apply, Reducer, Thunk, ApplyWithSubscriber };

void BM_StoreDispatch(benchmark::State& state) {
    const auto route = static_cast<Route>(state.range(0));
    auto executor = std::make_shared<TaskExecutor>(1);
    Tervan::DependencyInjector injector;
    injector.Add(std::make_shared<ExecutorProvider>(executor));
    ReduxStore store(std::make_shared<SmallState>(), injector);
    store.AddReducer([](State& target, const Action& action) {
        if (action.GetTypeId() == Reduced::TypeId()) {
            auto& small = dynamic_cast<SmallState&>(target);
            ++small.mCount;
            small.mBytes += 64;
        }
    });
    store.AddThunk(Command::TypeId(),
                   [](ReduxStore::Dispatcher& dispatcher, const Action&) { dispatcher.Dispatch(Increment()); });
    std::atomic<int64_t> notified{0};
    Tervan::Graph::CallbackRegistration subscription;
    if (route == Route::ApplyWithSubscriber) {
        subscription = store.Subscribe([&notified](Tervan::Graph::WorkingToken) { notified.fetch_add(1); });
    }
    const Increment increment;
    const Reduced reduced;
    const Command command;
    const Action& action = route == Route::Reducer ? static_cast<const Action&>(reduced)
                           : route == Route::Thunk ? static_cast<const Action&>(command)
                                                   : static_cast<const Action&>(increment);
    for (auto _ : state) {
        store.Dispatch(action);
    }
    Drain(*executor); // after the timed loop: the notifications still queued
    benchmark::DoNotOptimize(store.GetState());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(SmallState)));
}
BENCHMARK(BM_StoreDispatch)
    ->ArgName("route")
    ->Arg(static_cast<int>(Route::Apply))
    ->Arg(static_cast<int>(Route::Reducer))
    ->Arg(static_cast<int>(Route::Thunk))
    ->Arg(static_cast<int>(Route::ApplyWithSubscriber));

// Baseline: copy-on-write of the same state under a mutex, without thunk lookup, reducers or notification.
void BM_BaselineMutexCopy(benchmark::State& state) {
    std::mutex mutex; // guards current; nothing else is locked
    std::shared_ptr<SmallState> current = std::make_shared<SmallState>();
    const Increment increment;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        auto next = std::make_shared<SmallState>(*current);
        increment.Apply(*next);
        current = std::move(next);
    }
    benchmark::DoNotOptimize(current);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(SmallState)));
}
BENCHMARK(BM_BaselineMutexCopy);

// Baseline plus one empty task submitted to the same kind of pool per change.
void BM_BaselineMutexCopyAndSubmit(benchmark::State& state) {
    TaskExecutor executor(1);
    std::mutex mutex; // guards current; released before the pool's queue lock is taken
    std::shared_ptr<SmallState> current = std::make_shared<SmallState>();
    const Increment increment;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            auto next = std::make_shared<SmallState>(*current);
            increment.Apply(*next);
            current = std::move(next);
        }
        executor.SubmitTask([] {}, 0);
    }
    Drain(executor);
    benchmark::DoNotOptimize(current);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(SmallState)));
}
BENCHMARK(BM_BaselineMutexCopyAndSubmit);

} // namespace
