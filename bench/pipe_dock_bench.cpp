// Records from a producer kernel's writer through the producer dock's output port and the consumer dock's input port
// to the consumer kernel's reader: the path every record takes between two nodes, two compound-pipe hops on the
// pushing thread. The consumer dock publishes its input's state on the task pool whenever the kernel's pipe turns
// non-empty or empty, to one counting callback, as a node would subscribe. The argument is the number of records
// pushed before the reader takes them all: 1 turns the pipe non-empty and empty for every record (two publications
// per record), 64 does so once per 64 records. Baseline in the same run: the same pushes and pops on one bare pipe.
#include "graph/engine/Data.h"
#include "graph/engine/Port.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

using Tervan::DependencyInjector;
using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::Data;
using Tervan::Graph::InternalPipeDock;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeState;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::Port;
using Tervan::Graph::WorkingToken;

constexpr int64_t kPayloadBytes = 4096;

std::shared_ptr<const Data> MakeRecord() {
    return std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>(kPayloadBytes, 0x5A));
}

// Pushes `batch` records, then pops them all, per iteration; returns the records popped.
uint64_t PushThenPop(benchmark::State& state, PipeWriter& writer, PipeReader& reader) {
    const auto record = MakeRecord();
    const int64_t batch = state.range(0);
    uint64_t popped = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            writer.Push(record);
        }
        while (reader.HasData()) {
            benchmark::DoNotOptimize(reader.Pop());
            ++popped;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * kPayloadBytes);
    return popped;
}

void BM_BarePipe(benchmark::State& state) {
    PipeWriter writer;
    PipeReader reader(writer);
    if (PushThenPop(state, writer, reader) != static_cast<uint64_t>(state.iterations() * state.range(0))) {
        state.SkipWithError("records were lost");
    }
}

void BM_ProducerDockToConsumerDock(benchmark::State& state) {
    DependencyInjector injector;
    injector.Add(std::make_shared<Tervan::Graph::DefaultTaskExecutorProvider>());
    InternalPipeDock producer(injector);
    InternalPipeDock consumer(injector);
    std::atomic<uint64_t> publications{0};
    const CallbackRegistration registration = consumer.RegisterPipeStateCallback(
        [&publications](WorkingToken, std::map<Port, PipeState>) { publications.fetch_add(1); });

    PipeWriter kernelWriter;
    producer.ConnectOutput(PipeReader(kernelWriter), "out", 0);
    PipeReader kernelReader = consumer.GetInputReader("in", 0);
    consumer.ConnectInput(producer.GetOutputReader("out", 0), "in", 0);

    if (PushThenPop(state, kernelWriter, kernelReader) != static_cast<uint64_t>(state.iterations() * state.range(0))) {
        state.SkipWithError("records were lost");
    }
    state.counters["publications"] = benchmark::Counter(static_cast<double>(publications.load()));
}

BENCHMARK(BM_BarePipe)->Arg(1)->Arg(64);
BENCHMARK(BM_ProducerDockToConsumerDock)->Arg(1)->Arg(64)->UseRealTime();

} // namespace
