// The analog trigger node's search over a live stream.
//
// One chunk of 1 Mi samples reaches the node per pass, which appends it to its collection, searches it and discards
// what lies behind the search. Quiet: samples well below the threshold, so every pass is one pyramid search over the
// chunk. Crossing: a square wave with one rising crossing every 100 samples, so every pass sends about 10 000
// results. The kernel runs on the benchmark thread; its progress updates go to the task pool.
// Baseline in the same run: memcpy of the chunk's samples.
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "graph/state/NodeState.h"
#include "sample_data/AnalogData.h"
#include "signal_views/AnalogTriggerNode.h"

#include "support/KernelRig.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogTriggerNode;
using Tervan::Graph::AnalogTriggerSettingsData;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;

constexpr size_t kChunkSamples = size_t{1} << 20;
constexpr int16_t kThreshold = 0;

std::vector<int16_t> QuietSamples() {
    std::vector<int16_t> samples(kChunkSamples);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-1000, -10);
    for (auto& sample : samples) {
        sample = static_cast<int16_t>(noise(random));
    }
    return samples;
}

std::vector<int16_t> CrossingSamples() {
    std::vector<int16_t> samples(kChunkSamples);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(i % 100 < 50 ? -1000 : 1000);
    }
    return samples;
}

// An analog trigger kernel with a store, a dock, one output and the stream configured and armed.
class TriggerBench {
public:
    explicit TriggerBench(std::vector<int16_t> samples)
        : mRig(VelocoreBench::MakeGraphInjector()),
          mChunk(std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(std::move(samples)))) {
        auto initial = mKernel.GetInitialState();
        initial->mOutputPorts.at("results-out").mAttachedIndexes = {0};
        mRig.Initialize(mKernel, std::move(initial));
        mRig.Dock().ConnectInput(PipeReader(mData), "data-in", 0);
        mRig.Dock().ConnectInput(PipeReader(mSettings), "settings-in", 0);
        mResults = mRig.Dock().GetOutputReader("results-out", 0);
        mKernel.StartExecution(mRig.Dispatcher());

        auto settings = std::make_shared<AnalogTriggerSettingsData>();
        settings->mId = 1;
        settings->mEnabled = true;
        settings->mThreshold = kThreshold;
        mSettings.Push(std::move(settings));
        mData.Push(std::make_shared<const Tervan::Graph::SamplingConfigurationData>(
            Tervan::SamplingConfiguration{1e8, {}}, 0.0));
        mKernel.Execute(mRig.Dispatcher());
    }

    // One chunk through one pass; the number of results it sent.
    size_t Pass() {
        mData.Push(mChunk);
        mKernel.Execute(mRig.Dispatcher());
        size_t results = 0;
        while (mResults.HasData()) {
            mResults.Pop();
            ++results;
        }
        return results;
    }

private:
    VelocoreBench::KernelRig mRig;
    AnalogTriggerNode mKernel;
    PipeWriter mData;
    PipeWriter mSettings;
    PipeReader mResults;
    std::shared_ptr<const AnalogData> mChunk;
};

void RunTrigger(benchmark::State& state, std::vector<int16_t> samples, size_t expectedResults) {
    TriggerBench bench(std::move(samples));
    size_t results = 0;
    for (auto _ : state) {
        results += bench.Pass();
    }
    const auto passes = static_cast<int64_t>(state.iterations());
    if (expectedResults == 0 ? results != 0 : results < expectedResults * static_cast<size_t>(passes)) {
        state.SkipWithError("unexpected number of results");
    }
    state.SetItemsProcessed(passes * static_cast<int64_t>(kChunkSamples));
    state.SetBytesProcessed(passes * static_cast<int64_t>(kChunkSamples * sizeof(int16_t)));
    state.counters["results/chunk"] = static_cast<double>(results) / static_cast<double>(passes);
}

void BM_TriggerQuietChunk(benchmark::State& state) {
    RunTrigger(state, QuietSamples(), 0);
}
BENCHMARK(BM_TriggerQuietChunk)->Unit(benchmark::kMicrosecond);

void BM_TriggerCrossingEvery100Samples(benchmark::State& state) {
    RunTrigger(state, CrossingSamples(), kChunkSamples / 100);
}
BENCHMARK(BM_TriggerCrossingEvery100Samples)->Unit(benchmark::kMicrosecond);

// Baseline: copying the chunk's samples once.
void BM_MemcpyChunk(benchmark::State& state) {
    const std::vector<int16_t> source = QuietSamples();
    std::vector<int16_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size() * sizeof(int16_t));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunkSamples));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kChunkSamples * sizeof(int16_t)));
}
BENCHMARK(BM_MemcpyChunk)->Unit(benchmark::kMicrosecond);

} // namespace
