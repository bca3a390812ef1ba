// Collection readers: one min/max pair per display column over analog collections of 10^6, 10^8 and 10^10 samples,
// and the digital transition search across many chunks. Every collection appends one shared chunk object of 1 Mi
// samples again and again, so memory stays small whatever the sample count.
// Baselines in the same run: the bare pyramid queries the column query is made of (1,920 on one chunk, one whole-chunk
// query per chunk), and the bare chunk-table walk that a search across chunks cannot avoid.
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/MinMax.h"
#include "sample_data/detail/DigitalDataCollectionInternals.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "support/SampleChunks.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogDataCollection;
using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::MinMax;
using VelocoreBench::ChunksFor;
using VelocoreBench::kChunkSamples;
using VelocoreBench::SharedAnalogChunk;

constexpr uint64_t kColumns = 1920;
constexpr double kSampleRate = 1e6;

AnalogDataCollection AnalogCollectionOf(int64_t samples) {
    return VelocoreBench::AnalogCollectionOf(samples, {kSampleRate, GraphTime(1000.0)});
}

// Per query: microseconds (the time column), and per column and per chunk touched as inverted rates.
void ReportColumns(benchmark::State& state, int64_t chunksTouched) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(chunksTouched);
    state.counters["per_column"] =
        benchmark::Counter(iterations * kColumns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_chunk"] = benchmark::Counter(iterations * static_cast<double>(chunksTouched),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kColumns));
}

// 1,920 columns spanning the first `samples` samples of a collection.
void BM_GetMinMaxColumns(benchmark::State& state) {
    const int64_t samples = state.range(0);
    const auto collection = AnalogCollectionOf(samples);
    const auto reader = collection.GetReader();
    const GraphTime start = GraphTime(1000.0);
    const double secondsPerColumn = static_cast<double>(samples) / kSampleRate / static_cast<double>(kColumns);
    for (auto _ : state) {
        auto columns = reader.GetMinMaxColumns(start, kColumns, secondsPerColumn);
        benchmark::DoNotOptimize(columns.data());
    }
    ReportColumns(state, ChunksFor(samples));
}
BENCHMARK(BM_GetMinMaxColumns)->Arg(1000000)->Arg(100000000)->Arg(10000000000)->Unit(benchmark::kMicrosecond);

// Baseline: the same 1,920 column spans of 10^6 samples as bare pyramid queries on the chunk.
void BM_BarePyramidColumnQueries(benchmark::State& state) {
    const AnalogData& chunk = *SharedAnalogChunk();
    const int64_t samples = 1000000;
    for (auto _ : state) {
        MinMax total;
        for (uint64_t column = 0; column < kColumns; ++column) {
            const auto first = static_cast<int64_t>(column) * samples / static_cast<int64_t>(kColumns);
            const auto end = static_cast<int64_t>(column + 1) * samples / static_cast<int64_t>(kColumns);
            total.Merge(chunk.GetMinMax({first, end}));
        }
        benchmark::DoNotOptimize(total);
    }
    ReportColumns(state, 1);
}
BENCHMARK(BM_BarePyramidColumnQueries)->Unit(benchmark::kMicrosecond);

// Baseline: one whole-chunk query per chunk, merged, as the columns over 10^10 samples need for the chunks they
// span whole.
void BM_BareWholeChunkQueries(benchmark::State& state) {
    const AnalogData& chunk = *SharedAnalogChunk();
    const int64_t chunks = state.range(0);
    for (auto _ : state) {
        MinMax total;
        for (int64_t i = 0; i < chunks; ++i) {
            benchmark::DoNotOptimize(&chunk);
            total.Merge(chunk.GetMinMax({0, kChunkSamples}));
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunks),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareWholeChunkQueries)->Arg(ChunksFor(10000000000))->Unit(benchmark::kMicrosecond);

// One run of 1 Mi samples at the given level.
std::shared_ptr<const DigitalData> ConstantDigitalChunk(Tervan::Digital::BitState level) {
    return VelocoreBench::DigitalChunkOfRuns(level, {static_cast<uint64_t>(kChunkSamples)}, 1);
}

const std::shared_ptr<const DigitalData>& LowChunk() {
    static const auto chunk = ConstantDigitalChunk(Tervan::Digital::BitState_impl::Low);
    return chunk;
}

// `chunks` low chunks (one shared object) and a high one after them.
DigitalDataCollection DigitalCollectionOf(int64_t chunks) {
    DigitalDataCollection collection({});
    VelocoreBench::AppendRepeatedly(collection, LowChunk(), chunks);
    collection.AddData(ConstantDigitalChunk(Tervan::Digital::BitState_impl::High));
    return collection;
}

// Searches from the first sample to the rising edge at the start of the last chunk. Arg 1: the kind sought; a falling
// search over low chunks starts on the level it seeks, so each chunk's last level must be looked up.
void BM_DigitalFindNextEdgeAcrossChunks(benchmark::State& state) {
    const int64_t chunks = state.range(0);
    const auto type = static_cast<DigitalDataCollection::EdgeType>(state.range(1));
    const auto collection = DigitalCollectionOf(chunks);
    const auto reader = collection.GetReader();
    const auto begin = reader.Begin();
    const auto end = reader.End();
    for (auto _ : state) {
        auto found = DigitalDataCollection::Reader::FindNextEdge(begin, end, type);
        benchmark::DoNotOptimize(found.GetSampleNumber());
    }
    state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunks),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_DigitalFindNextEdgeAcrossChunks)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Unit(benchmark::kMicrosecond);

// Baseline: reading every chunk's table entry, the least a search across the chunks does.
void BM_BareChunkEntryWalk(benchmark::State& state) {
    const int64_t chunks = state.range(0);
    Tervan::Graph::Detail::DigitalDataCollectionInternals internals(nullptr, nullptr);
    VelocoreBench::AppendRepeatedly(internals, LowChunk(), chunks);
    const auto registration = internals.RegisterReader().first;
    for (auto _ : state) {
        int64_t total = 0;
        for (uint64_t i = 0; i < static_cast<uint64_t>(chunks); ++i) {
            total += registration[i].mEndSample;
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunks),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_BareChunkEntryWalk)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace
