// The task pool and the callback registry, each beside a baseline in the same program:
//  - the pool against a bare pool of the same shape (one mutex, one condition variable, the same priority heap, the
//    same worker count): submit-to-run latency, throughput of one producer, and repeatable passes against a task
//    that resubmits itself;
//  - InvokeCallbacks against a bare invoke (copy the callbacks under a mutex, call them, no tokens) and against a
//    registry that follows its tokens with a std::promise each.

#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The server is multi-threaded, and so must the process be from the first benchmark on: glibc's allocator and
// libstdc++'s shared pointers skip their atomic operations while a process has never started a thread, which would
// make whichever benchmark happens to run first look several times cheaper than it is.
const bool kMultiThreaded = [] {
    std::thread([] {}).join();
    return true;
}();

using Tervan::Tasks::RepeatableTaskHandle;
using Tervan::Tasks::TaskExecutor;

// ---- Baseline pool

class BaselinePool {
public:
    explicit BaselinePool(size_t threadCount) {
        for (size_t i = 0; i < threadCount; ++i) {
            mWorkers.emplace_back([this] { Work(); });
        }
    }
    ~BaselinePool() {
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        for (auto& worker : mWorkers) {
            worker.join();
        }
    }

    void Submit(std::function<void()> task, int priority = 0) {
        {
            std::lock_guard lock(mMutex);
            mQueue.push_back(Entry{std::move(task), priority, ++mSequence});
            std::push_heap(mQueue.begin(), mQueue.end(), Below{});
        }
        mWake.notify_one();
    }

private:
    struct Entry {
        std::function<void()> mTask;
        int32_t mPriority;
        uint64_t mSequence;
    };
    struct Below {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.mPriority < b.mPriority || (a.mPriority == b.mPriority && a.mSequence > b.mSequence);
        }
    };

    void Work() {
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(mMutex);
                mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
                if (mStop) {
                    return;
                }
                std::pop_heap(mQueue.begin(), mQueue.end(), Below{});
                entry = std::move(mQueue.back());
                mQueue.pop_back();
            }
            entry.mTask();
        }
    }

    std::mutex mMutex; // guards everything below
    std::condition_variable mWake;
    std::vector<Entry> mQueue;
    uint64_t mSequence = 0;
    bool mStop = false;
    std::vector<std::thread> mWorkers;
};

void SpinUntil(const std::atomic<int64_t>& value, int64_t target) {
    while (value.load(std::memory_order_acquire) < target) {
    }
}

// ---- Submit-to-run latency: one task at a time, the submitter spinning until it has run.

template <typename Pool>
void SubmitToRunLatency(benchmark::State& state, Pool& pool) {
    std::atomic<int64_t> ran{0};
    int64_t expected = 0;
    for (auto _ : state) {
        pool.Submit([&ran] { ran.fetch_add(1, std::memory_order_release); });
        SpinUntil(ran, ++expected);
    }
    state.SetItemsProcessed(state.iterations());
}

struct ExecutorFront {
    explicit ExecutorFront(size_t workers) : mExecutor(workers) {}
    void Submit(std::function<void()> task, int priority = 0) { mExecutor.SubmitTask(std::move(task), priority); }
    TaskExecutor mExecutor;
};

void BM_PoolLatency(benchmark::State& state) {
    ExecutorFront pool(static_cast<size_t>(state.range(0)));
    SubmitToRunLatency(state, pool);
}
void BM_BaselinePoolLatency(benchmark::State& state) {
    BaselinePool pool(static_cast<size_t>(state.range(0)));
    SubmitToRunLatency(state, pool);
}
BENCHMARK(BM_PoolLatency)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_BaselinePoolLatency)->Arg(1)->Arg(4)->UseRealTime();

// ---- Throughput: one producer submits a batch of small tasks at mixed priorities and waits for all of them.

constexpr int64_t kBatch = 4096;

template <typename Pool>
void SubmitThroughput(benchmark::State& state, Pool& pool) {
    std::atomic<int64_t> ran{0};
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kBatch; ++i) {
            pool.Submit([&ran] { ran.fetch_add(1, std::memory_order_release); }, static_cast<int>(i % 4));
        }
        expected += kBatch;
        SpinUntil(ran, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PoolThroughput(benchmark::State& state) {
    ExecutorFront pool(static_cast<size_t>(state.range(0)));
    SubmitThroughput(state, pool);
}
void BM_BaselinePoolThroughput(benchmark::State& state) {
    BaselinePool pool(static_cast<size_t>(state.range(0)));
    SubmitThroughput(state, pool);
}
BENCHMARK(BM_PoolThroughput)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_BaselinePoolThroughput)->Arg(1)->Arg(4)->UseRealTime();

// ---- Repeatable passes: a task re-queued after every pass, against a task that resubmits itself.

void BM_RepeatablePasses(benchmark::State& state) {
    TaskExecutor executor(static_cast<size_t>(state.range(0)));
    std::atomic<int64_t> passes{0};
    std::atomic<int64_t> pauseAt{0};
    int64_t counted = 0; // passes of one task never overlap
    // The pass pauses before it publishes its count, so the ScheduleTask that follows is never lost to that Pause.
    const auto task = executor.CreateRepeatableTask([&](const RepeatableTaskHandle& self) {
        if (++counted == pauseAt.load(std::memory_order_relaxed)) {
            self.Pause();
        }
        passes.store(counted, std::memory_order_release);
    });
    int64_t expected = 0;
    for (auto _ : state) {
        expected += kBatch;
        pauseAt.store(expected, std::memory_order_relaxed);
        task.ScheduleTask();
        SpinUntil(passes, expected);
    }
    task.Stop();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BaselineResubmittingTask(benchmark::State& state) {
    struct Context {
        BaselinePool* mPool;
        std::atomic<int64_t> mPasses{0};
        std::atomic<int64_t> mStopAt{0};
        int64_t mCounted = 0; // one chain of passes at a time
        void Pass() {
            if (++mCounted != mStopAt.load(std::memory_order_relaxed)) {
                mPool->Submit([this] { Pass(); }); // one pointer: no allocation, like a queued repeatable pass
            }
            mPasses.store(mCounted, std::memory_order_release);
        }
    };
    BaselinePool pool(static_cast<size_t>(state.range(0)));
    Context context{&pool};
    int64_t expected = 0;
    for (auto _ : state) {
        expected += kBatch;
        context.mStopAt.store(expected, std::memory_order_relaxed);
        pool.Submit([&context] { context.Pass(); });
        SpinUntil(context.mPasses, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RepeatablePasses)->Arg(1)->UseRealTime();
BENCHMARK(BM_BaselineResubmittingTask)->Arg(1)->UseRealTime();

// ---- InvokeCallbacks

using Tervan::Graph::WorkingToken;
using TokenRegistry = Tervan::Graph::Detail::CallbackProviderImplementation<std::function<void(WorkingToken)>>;

void BM_InvokeCallbacks(benchmark::State& state) {
    auto registry = std::make_shared<TokenRegistry>();
    std::vector<Tervan::Graph::CallbackRegistration> registrations;
    int64_t calls = 0;
    for (int64_t i = 0; i < state.range(0); ++i) {
        registrations.push_back(registry->RegisterCallback([&calls](WorkingToken) { ++calls; }));
    }
    for (auto _ : state) {
        registry->InvokeCallbacks();
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Copies the callbacks under a mutex and calls them: what any thread-safe invoke costs, without tokens.
void BM_BaselineBareInvoke(benchmark::State& state) {
    std::mutex mutex; // guards callbacks
    std::vector<std::function<void()>> callbacks;
    int64_t calls = 0;
    for (int64_t i = 0; i < state.range(0); ++i) {
        callbacks.emplace_back([&calls] { ++calls; });
    }
    for (auto _ : state) {
        std::vector<std::function<void()>> copy;
        {
            std::lock_guard lock(mutex);
            copy = callbacks;
        }
        for (const auto& callback : copy) {
            callback();
        }
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A registry that follows each token with a promise and keeps the futures in a multimap.
class PromiseTokenRegistry {
public:
    struct Token {
        std::shared_ptr<std::promise<void>> mPromise; // fulfilled by the deleter of the last copy
    };
    using Callback = std::function<void(Token)>;

    void Register(Callback callback) {
        std::lock_guard lock(mMutex);
        mCallbacks.emplace(mNextId++, std::move(callback));
    }

    void Invoke() {
        std::vector<std::pair<Token, Callback>> calls;
        {
            std::lock_guard lock(mMutex);
            for (auto it = mOutstanding.begin(); it != mOutstanding.end();) {
                it = it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? mOutstanding.erase(it)
                                                                                               : std::next(it);
            }
            calls.reserve(mCallbacks.size());
            for (const auto& [id, callback] : mCallbacks) {
                auto promise = new std::promise<void>;
                mOutstanding.emplace(id, promise->get_future());
                Token token{std::shared_ptr<std::promise<void>>(promise, [](std::promise<void>* done) {
                    done->set_value();
                    delete done;
                })};
                calls.emplace_back(std::move(token), callback);
            }
        }
        for (auto& [token, callback] : calls) {
            callback(std::move(token));
        }
    }

private:
    std::mutex mMutex; // guards everything below
    uint64_t mNextId = 0;
    std::map<uint64_t, Callback> mCallbacks;
    std::multimap<uint64_t, std::future<void>> mOutstanding;
};

void BM_BaselinePromiseTokenInvoke(benchmark::State& state) {
    PromiseTokenRegistry registry;
    int64_t calls = 0;
    for (int64_t i = 0; i < state.range(0); ++i) {
        registry.Register([&calls](PromiseTokenRegistry::Token) { ++calls; });
    }
    for (auto _ : state) {
        registry.Invoke();
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_InvokeCallbacks)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_BaselineBareInvoke)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_BaselinePromiseTokenInvoke)->Arg(1)->Arg(4)->Arg(16);

} // namespace
