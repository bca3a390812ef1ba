// Records through a chain of three pipes whose data callbacks forward every record to the next pipe, the way pipe
// docks move records between nodes. Each benchmark thread drives a chain of its own, so 4 threads are 4 independent
// producers. Records travel by shared pointer, so the payload size must not change the cost. Baselines in the same
// run: the same chain over bare mutex-and-deque queues, and the parts of one pipe step on their own (a push and pop
// without callbacks, one callback registry invocation).
#include "graph/engine/Data.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include "support/MultiThreadedProcess.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::Data;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::VectorData;
using Tervan::Graph::WorkingToken;

const VelocoreBench::MultiThreadedProcess gMultiThreaded;

std::shared_ptr<const Data> MakeRecord(int64_t payloadBytes) {
    return std::make_shared<VectorData<uint8_t>>(std::vector<uint8_t>(static_cast<size_t>(payloadBytes), 0x5A));
}

// Three pipes; the data callback of each pops every record and pushes it into the next, the last one's counts them.
// Each pops as the engine's forwarding does: until a pop tells, in its own lock, that the pipe is empty.
class PipeChain {
public:
    static constexpr size_t kLength = 3;

    PipeChain() {
        for (size_t i = 0; i < kLength; ++i) {
            mReaders[i] = PipeReader(mWriters[i]);
        }
        for (size_t i = 0; i < kLength; ++i) {
            mRegistrations[i] = mReaders[i].RegisterDataCallback([this, i](WorkingToken /*token*/) {
                for (bool empty = false; !empty;) {
                    auto record = mReaders[i].TryPop(&empty);
                    if (record == nullptr) {
                        break;
                    }
                    if (i + 1 < kLength) {
                        mWriters[i + 1].Push(std::move(record));
                    } else {
                        ++mDelivered;
                    }
                }
            });
        }
    }

    void Push(std::shared_ptr<const Data> record) { mWriters[0].Push(std::move(record)); }
    uint64_t Delivered() const { return mDelivered; }

private:
    PipeWriter mWriters[kLength];
    PipeReader mReaders[kLength];
    uint64_t mDelivered = 0;
    // Declared last: unregistered before the pipes their callbacks use go away.
    CallbackRegistration mRegistrations[kLength];
};

void BM_PipeChain(benchmark::State& state) {
    PipeChain chain;
    const auto record = MakeRecord(state.range(0));
    for (auto _ : state) {
        chain.Push(record);
    }
    if (chain.Delivered() != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("records were lost in the chain");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same chain over bare queues: each step locks, appends, unlocks, then the forwarder locks, takes the front,
// unlocks and hands it on. No callbacks, no tokens, no byte totals.
class BareQueue {
public:
    void Push(std::shared_ptr<const Data> record) {
        std::lock_guard lock(mMutex);
        mQueue.push_back(std::move(record));
    }
    bool TryPop(std::shared_ptr<const Data>& record) {
        std::lock_guard lock(mMutex);
        if (mQueue.empty()) {
            return false;
        }
        record = std::move(mQueue.front());
        mQueue.pop_front();
        return true;
    }

private:
    std::mutex mMutex; // guards mQueue; a leaf
    std::deque<std::shared_ptr<const Data>> mQueue;
};

void BM_MutexDequeChain(benchmark::State& state) {
    BareQueue queues[PipeChain::kLength];
    uint64_t delivered = 0;
    const auto record = MakeRecord(state.range(0));
    for (auto _ : state) {
        queues[0].Push(record);
        for (size_t i = 0; i < PipeChain::kLength; ++i) {
            std::shared_ptr<const Data> moving;
            while (queues[i].TryPop(moving)) {
                if (i + 1 < PipeChain::kLength) {
                    queues[i + 1].Push(std::move(moving));
                } else {
                    ++delivered;
                }
            }
        }
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One pipe without callbacks: the queue, byte-total and emptiness work of one push and one pop.
void BM_PipePushPop(benchmark::State& state) {
    PipeWriter writer;
    PipeReader reader(writer);
    const auto record = MakeRecord(16);
    for (auto _ : state) {
        writer.Push(record);
        benchmark::DoNotOptimize(reader.Pop());
    }
    state.SetItemsProcessed(state.iterations());
}

// One invocation of a callback registry with one registered callback: what each pipe step adds for its data callback
// (the registry's lock, one count of the callback's outstanding work and the call).
void BM_CallbackInvocation(benchmark::State& state) {
    auto registry =
        std::make_shared<Tervan::Graph::Detail::CallbackProviderImplementation<std::function<void(WorkingToken)>>>();
    uint64_t runs = 0;
    auto registration = registry->RegisterCallback([&runs](WorkingToken /*token*/) { ++runs; });
    for (auto _ : state) {
        registry->InvokeCallbacks();
    }
    benchmark::DoNotOptimize(runs);
    state.SetItemsProcessed(state.iterations());
}

// Payloads from 16 bytes to 1 MiB: the figures must not move with the size.
void PayloadSizes(benchmark::internal::Benchmark* benchmark) {
    for (const int64_t bytes : {16, 4096, 1 << 20}) {
        benchmark->Arg(bytes);
    }
    benchmark->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(BM_PipeChain)->Apply(PayloadSizes);
BENCHMARK(BM_MutexDequeChain)->Apply(PayloadSizes);
BENCHMARK(BM_PipePushPop)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CallbackInvocation)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
