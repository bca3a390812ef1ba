// The analyzer host node's data paths.
//
// Channel walk: AdvanceToNextEdge over a store of 10^9 samples with 10^6 and 10^8 transitions (a transition every 1000
// and every 10 samples), in edges per second, and the cost of taking a reader from the store. Baselines in the same
// run: the bare reader's edge search over the same store (what any walk needs at least), and the walk as first
// described, taking a new reader for every step.
#include "analyzer_node/DigitalChannelData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/SamplingConfiguration.h"

#include "support/SampleChunks.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

using Tervan::Graph::DigitalChannelData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::DigitalStoreApi;
using Reader = DigitalDataCollection::Reader;
namespace Levels = Tervan::Digital::BitState_impl;

constexpr int64_t kStoreSamples = 1'000'000'000;
// Edges walked per iteration.
constexpr int64_t kEdgesPerIteration = 1'000'000;

// A store of kStoreSamples (rounded up to whole chunks) with a transition every `spacing` samples: one chunk of runs
// of `spacing` samples, appended again and again.
const std::shared_ptr<const DigitalStoreApi>& StoreWithSpacing(uint64_t spacing) {
    static std::map<uint64_t, std::shared_ptr<const DigitalStoreApi>> stores;
    auto& store = stores[spacing];
    if (store == nullptr) {
        const uint64_t chunkSamples = VelocoreBench::kChunkSamples;
        std::vector<uint64_t> runs(chunkSamples / spacing, spacing);
        runs.back() += chunkSamples % spacing;
        // An even number of runs ends the chunk at its starting level, so chunk boundaries add a transition.
        const auto chunk = VelocoreBench::DigitalChunkOfRuns(Levels::Low, runs, 1'000'000);
        DigitalDataCollection collection(DigitalDataCollection::Configuration{});
        collection.SetSamplingConfiguration(Tervan::SamplingConfiguration{1e6, {}});
        VelocoreBench::AppendRepeatedly(collection, chunk, VelocoreBench::ChunksFor(kStoreSamples));
        store = std::make_shared<const DigitalStoreApi>(collection);
    }
    return store;
}

void BM_ChannelAdvanceToNextEdge(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    auto channel = std::make_unique<DigitalChannelData>(store);
    int64_t edges = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            if (!channel->DoMoreTransitionsExistInCurrentData()) {
                channel = std::make_unique<DigitalChannelData>(store);
            }
            channel->AdvanceToNextEdge();
        }
        edges += kEdgesPerIteration;
        benchmark::DoNotOptimize(channel->GetSampleNumber());
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_ChannelAdvanceToNextEdge)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// The walk a plug-in typically makes: look at the level, ask for the next edge, move there.
void BM_ChannelEdgeLoopWithLookAhead(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    auto channel = std::make_unique<DigitalChannelData>(store);
    int64_t edges = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            if (!channel->DoMoreTransitionsExistInCurrentData()) {
                channel = std::make_unique<DigitalChannelData>(store);
            }
            benchmark::DoNotOptimize(channel->GetBitState());
            benchmark::DoNotOptimize(channel->GetSampleOfNextEdge());
            channel->AdvanceToNextEdge();
        }
        edges += kEdgesPerIteration;
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_ChannelEdgeLoopWithLookAhead)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// Baseline: the reader's own edge search, one reader for the whole walk.
void BM_BareReaderFindNextEdge(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    Reader reader = store->GetReader();
    Reader::Iterator position = reader.Begin();
    const Reader::Iterator end = reader.End();
    int64_t edges = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            position = Reader::FindNextEdge(position, end, DigitalDataCollection::EdgeType::Either);
            if (position == end) {
                position = reader.Begin();
            }
        }
        edges += kEdgesPerIteration;
        benchmark::DoNotOptimize(position.GetSampleNumber());
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_BareReaderFindNextEdge)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// Reference: a new reader for every step, as the walk was first described.
void BM_NewReaderPerEdge(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    int64_t position = 0;
    int64_t edges = 0;
    constexpr int64_t kEdges = 10'000;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdges; ++i) {
            Reader reader = store->GetReader();
            const Reader::Iterator end = reader.End();
            const Reader::Iterator next =
                Reader::FindNextEdge(reader.IteratorAt(position), end, DigitalDataCollection::EdgeType::Either);
            position = next == end ? 0 : next.GetSampleNumber();
        }
        edges += kEdges;
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_NewReaderPerEdge)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// Taking (and releasing) a reader of the store of 10^9 samples.
void BM_TakeReader(benchmark::State& state) {
    const auto& store = StoreWithSpacing(1000);
    for (auto _ : state) {
        Reader reader = store->GetReader();
        benchmark::DoNotOptimize(reader.GetSampleInterval());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeReader);

} // namespace
