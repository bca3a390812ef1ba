// The analog and digital measurers answering requests around a cursor in a store of about 10^8 samples (96 chunks of
// 1 Mi samples, one chunk object appended again and again).
//
// Each measurement goes through the kernel as its node drives it: the request is pushed into the node's input pipe,
// one pass runs on the calling thread, and the result is popped from its output port. The cursors are spread over the
// whole store. Signals:
// - Periodic: a cycle every 1,000 samples, so a measurement reads within one chunk.
// - ChunkCycle: a cycle one chunk long (analog: a triangle wave; digital: a square wave), so a measured cycle crosses
//   chunk boundaries.
// - Quiet: a constant signal; nothing crosses, so each search runs from the cursor to an end of the store.
// Baseline in the same run: taking a reader from the store and reading the cursor's sample, the fixed cost of any
// request.
#include "graph/engine/Api.h"
#include "graph/engine/Data.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "graph/state/NodeState.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "signal_views/AnalogMeasurer.h"
#include "signal_views/DigitalMeasurer.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "support/KernelRig.h"
#include "support/SampleChunks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Tervan::DependencyInjector;
using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::Api;
using Tervan::Graph::Kernel;
using Tervan::Graph::MeasurementData;
using Tervan::Graph::MeasurementRequestData;

constexpr uint64_t kChunkSamples = uint64_t{1} << 20;
constexpr uint64_t kChunks = 96;
constexpr uint64_t kStoreSamples = kChunkSamples * kChunks;
constexpr double kSampleRate = 1e6;
const SamplingConfiguration kConfiguration{kSampleRate, GraphTime::FromParts({1700000000000, 0.0})};

enum Signal : int64_t { Periodic = 0, ChunkCycle = 1, Quiet = 2 };

// Where the requests point: spread over the store, away from its two ends.
std::vector<int64_t> Cursors() {
    std::mt19937_64 random(5);
    std::vector<int64_t> cursors(1024);
    for (auto& cursor : cursors) {
        cursor = static_cast<int64_t>(kChunkSamples + random() % (kStoreSamples - 2 * kChunkSamples));
    }
    return cursors;
}

std::shared_ptr<const Tervan::Graph::AnalogData> AnalogChunk(Signal signal) {
    auto samples = std::make_shared<std::vector<int16_t>>(kChunkSamples);
    for (uint64_t i = 0; i < kChunkSamples; ++i) {
        switch (signal) {
            case Periodic:
                (*samples)[i] =
                    static_cast<int16_t>(std::lround(1000.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / 1000.0)));
                break;
            case ChunkCycle: {
                const double half = static_cast<double>(kChunkSamples / 2);
                const double rise = static_cast<double>(i) / half;
                (*samples)[i] = static_cast<int16_t>(
                    std::lround(i < kChunkSamples / 2 ? -1000.0 + 2000.0 * rise : 3000.0 - 2000.0 * rise));
                break;
            }
            case Quiet:
                (*samples)[i] = 3;
                break;
        }
    }
    return std::make_shared<const Tervan::Graph::AnalogData>(std::move(samples));
}

// Runs of the given length, alternating from Low, filling one chunk.
std::shared_ptr<const Tervan::Graph::DigitalData> DigitalChunk(uint64_t runLength) {
    std::vector<uint64_t> runs;
    for (uint64_t at = 0; at < kChunkSamples; at += runLength) {
        runs.push_back(std::min(runLength, kChunkSamples - at));
    }
    return VelocoreBench::DigitalChunkOfRuns(Tervan::Digital::BitState_impl::Low, runs,
                                             static_cast<int64_t>(kSampleRate));
}

std::shared_ptr<const Tervan::Graph::DigitalData> DigitalChunk(Signal signal) {
    switch (signal) {
        case Periodic:
            return DigitalChunk(500);
        case ChunkCycle:
            return DigitalChunk(kChunkSamples / 2);
        case Quiet:
            break;
    }
    return DigitalChunk(kChunkSamples);
}

// The chunk object appended kChunks times.
template <typename Collection, typename Chunk>
Collection StoreOf(const std::shared_ptr<const Chunk>& chunk) {
    Collection collection({});
    collection.SetSamplingConfiguration(kConfiguration);
    VelocoreBench::AppendRepeatedly(collection, chunk, static_cast<int64_t>(kChunks));
    return collection;
}

Tervan::Graph::AnalogDataCollection AnalogStore(Signal signal) {
    return StoreOf<Tervan::Graph::AnalogDataCollection>(AnalogChunk(signal));
}

Tervan::Graph::DigitalDataCollection DigitalStore(Signal signal) {
    return StoreOf<Tervan::Graph::DigitalDataCollection>(DigitalChunk(signal));
}

// A measurer kernel with what its node would give it: its state with "in" 0 and "out" 0 attached, a Redux store and a
// pipe dock; requests are fed into "in" and results read from "out".
class MeasurerRig {
public:
    MeasurerRig(std::unique_ptr<Kernel> kernel, std::unique_ptr<Api> api)
        : mRig(TaskPoolInjector()), mKernel(std::move(kernel)) {
        auto state = mKernel->GetInitialState();
        state->mInputPorts.at("in").mAttachedIndexes = {0};
        state->mOutputPorts.at("out").mAttachedIndexes = {0};
        mRig.Initialize(*mKernel, std::move(state));
        mRig.Dock().ConnectInput(Tervan::Graph::PipeReader(mFeeder), "in", 0);
        mOutput = mRig.Dock().GetOutputReader("out", 0);
        mKernel->SetApi(std::move(api), 0);
        mKernel->StartExecution(mRig.Dispatcher());
    }

    ~MeasurerRig() { mKernel.reset(); }

    std::shared_ptr<const MeasurementData> Measure(const std::shared_ptr<const MeasurementRequestData>& request) {
        mFeeder.Push(request);
        mKernel->Execute(mRig.Dispatcher());
        return std::static_pointer_cast<const MeasurementData>(mOutput.Pop());
    }

private:
    static DependencyInjector TaskPoolInjector() {
        DependencyInjector injector;
        injector.Add(std::make_shared<Tervan::Graph::DefaultTaskExecutorProvider>());
        return injector;
    }

    VelocoreBench::KernelRig mRig;
    Tervan::Graph::PipeWriter mFeeder;
    Tervan::Graph::PipeReader mOutput;
    std::unique_ptr<Kernel> mKernel;
};

std::vector<std::shared_ptr<const MeasurementRequestData>> Requests() {
    std::vector<std::shared_ptr<const MeasurementRequestData>> requests;
    uint64_t id = 0;
    for (const int64_t cursor : Cursors()) {
        auto request = std::make_shared<MeasurementRequestData>(id++, kConfiguration.SampleToTime(cursor));
        request->mValueSignificanceThreshold = 10.0;
        requests.push_back(std::move(request));
    }
    return requests;
}

template <typename Collection, typename StoreApi>
void RunMeasurements(benchmark::State& state, std::unique_ptr<Kernel> kernel, const Collection& collection) {
    MeasurerRig rig(std::move(kernel), std::make_unique<StoreApi>(collection));
    const auto requests = Requests();
    size_t next = 0;
    uint64_t withPeriod = 0;
    for (auto _ : state) {
        const auto result = rig.Measure(requests[next]);
        if (result == nullptr) {
            state.SkipWithError("no result");
            return;
        }
        withPeriod += result->mPeriod.has_value() ? 1 : 0;
        next = (next + 1) % requests.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["withPeriod"] =
        benchmark::Counter(static_cast<double>(withPeriod) / static_cast<double>(state.iterations()));
}

void BM_AnalogMeasure(benchmark::State& state) {
    const auto collection = AnalogStore(static_cast<Signal>(state.range(0)));
    RunMeasurements<Tervan::Graph::AnalogDataCollection, Tervan::Graph::AnalogStoreApi>(
        state, std::make_unique<Tervan::Graph::AnalogMeasurer>(), collection);
}

void BM_DigitalMeasure(benchmark::State& state) {
    const auto collection = DigitalStore(static_cast<Signal>(state.range(0)));
    RunMeasurements<Tervan::Graph::DigitalDataCollection, Tervan::Graph::DigitalStoreApi>(
        state, std::make_unique<Tervan::Graph::DigitalMeasurer>(), collection);
}

// Baseline: a reader snapshot of the store and the cursor's sample.
template <typename StoreApi, typename Collection>
void RunReaderBaseline(benchmark::State& state, const Collection& collection) {
    const StoreApi api(collection);
    const auto cursors = Cursors();
    size_t next = 0;
    for (auto _ : state) {
        const auto reader = api.GetReader();
        benchmark::DoNotOptimize(*reader.IteratorAt(cursors[next]));
        next = (next + 1) % cursors.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AnalogReaderBaseline(benchmark::State& state) {
    RunReaderBaseline<Tervan::Graph::AnalogStoreApi>(state, AnalogStore(Periodic));
}

void BM_DigitalReaderBaseline(benchmark::State& state) {
    RunReaderBaseline<Tervan::Graph::DigitalStoreApi>(state, DigitalStore(Periodic));
}

void Signals(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("signal")->Arg(Periodic)->Arg(ChunkCycle)->Arg(Quiet)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_AnalogReaderBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalogMeasure)->Apply(Signals);
BENCHMARK(BM_DigitalReaderBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DigitalMeasure)->Apply(Signals);

} // namespace
