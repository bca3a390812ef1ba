// Analog chunks: building the min/max pyramid against memcpy of the same sample bytes (the pyramid build reads every
// sample once, so memcpy bounds what it can reach), each vector variant of the build loops on its own, and the
// pyramid queries (range extremes of random ranges, a threshold search that finds nothing) at several chunk sizes,
// so that their growth with log N shows. The "bytes_per_sample" counter is a chunk's memory figure per sample.
#include "sample_data/AnalogData.h"
#include "sample_data/MinMax.h"
#include "sample_data/detail/PyramidKernels.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Tervan::SampleInterval;
using Tervan::Graph::AnalogData;
using Tervan::Graph::MinMax;
using Tervan::Graph::Detail::GetSupportedPyramidKernels;

constexpr int64_t kKi = 1024;
constexpr int64_t kMi = 1024 * 1024;

std::shared_ptr<const std::vector<int16_t>> RandomSamples(int64_t count) {
    auto samples = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(count));
    std::mt19937 random(42);
    std::uniform_int_distribution<int> value(-32768, 32767);
    for (auto& sample : *samples) {
        sample = static_cast<int16_t>(value(random));
    }
    return samples;
}

void SetThroughput(benchmark::State& state, int64_t samples) {
    state.SetItemsProcessed(state.iterations() * samples);
    state.SetBytesProcessed(state.iterations() * samples * static_cast<int64_t>(sizeof(int16_t)));
}

void BM_Memcpy(benchmark::State& state) {
    const int64_t count = state.range(0);
    const auto samples = RandomSamples(count);
    std::vector<int16_t> target(static_cast<size_t>(count));
    for (auto _ : state) {
        std::memcpy(target.data(), samples->data(), static_cast<size_t>(count) * sizeof(int16_t));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    SetThroughput(state, count);
}
BENCHMARK(BM_Memcpy)->Arg(64 * kKi)->Arg(4 * kMi);

// A whole chunk: pyramid storage, level 0 and the levels above.
void BM_PyramidBuild(benchmark::State& state) {
    const int64_t count = state.range(0);
    const auto samples = RandomSamples(count);
    uint64_t memoryBytes = 0;
    for (auto _ : state) {
        const AnalogData chunk(samples);
        memoryBytes = chunk.GetMemoryBytes();
        benchmark::DoNotOptimize(memoryBytes);
    }
    SetThroughput(state, count);
    state.counters["bytes_per_sample"] = static_cast<double>(memoryBytes) / static_cast<double>(count);
}
BENCHMARK(BM_PyramidBuild)->Arg(64 * kKi)->Arg(4 * kMi);

// The build loops of one variant, into storage allocated once.
void BM_PyramidKernels(benchmark::State& state) {
    const auto* kernels = GetSupportedPyramidKernels().at(static_cast<size_t>(state.range(1)));
    state.SetLabel(kernels->mName);
    const int64_t count = state.range(0);
    const auto samples = RandomSamples(count);
    const uint64_t groups = static_cast<uint64_t>(count) / 16;
    std::vector<MinMax> levels(2 * groups);
    for (auto _ : state) {
        kernels->mGroupMinMax(samples->data(), groups, levels.data());
        MinMax* below = levels.data();
        for (uint64_t belowSize = groups; belowSize > 1; belowSize /= 2) {
            kernels->mMergePairs(below, belowSize / 2, below + belowSize);
            below += belowSize;
        }
        benchmark::DoNotOptimize(levels.data());
        benchmark::ClobberMemory();
    }
    SetThroughput(state, count);
}
void KernelArguments(benchmark::internal::Benchmark* benchmark) {
    for (int64_t variant = 0; variant < static_cast<int64_t>(GetSupportedPyramidKernels().size()); ++variant) {
        benchmark->Args({64 * kKi, variant});
        benchmark->Args({4 * kMi, variant});
    }
}
BENCHMARK(BM_PyramidKernels)->Apply(KernelArguments);

constexpr size_t kQueries = 4096;

void BM_GetMinMaxRandomRange(benchmark::State& state) {
    const int64_t count = state.range(0);
    const AnalogData chunk(RandomSamples(count));
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> position(0, count);
    std::vector<SampleInterval> ranges(kQueries);
    for (auto& range : ranges) {
        const int64_t a = position(random);
        const int64_t b = position(random);
        range = SampleInterval{std::min(a, b), std::max(a, b)};
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk.GetMinMax(ranges[next]));
        next = (next + 1) % kQueries;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMinMaxRandomRange)->Arg(kKi)->Arg(64 * kKi)->Arg(4 * kMi);

// Samples never exceed 32766, so the search climbs to the top of the pyramid and finds nothing.
void BM_FindFirstAboveNoMatch(benchmark::State& state) {
    const int64_t count = state.range(0);
    auto samples = std::make_shared<std::vector<int16_t>>(*RandomSamples(count));
    for (auto& sample : *samples) {
        sample = sample == 32767 ? 32766 : sample;
    }
    const AnalogData chunk(std::move(samples));
    std::mt19937 random(9);
    std::uniform_int_distribution<uint32_t> position(0, static_cast<uint32_t>(count / 2));
    std::vector<uint32_t> starts(kQueries);
    for (auto& start : starts) {
        start = position(random);
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk.FindFirstAbove(starts[next], 32766));
        next = (next + 1) % kQueries;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindFirstAboveNoMatch)->Arg(kKi)->Arg(64 * kKi)->Arg(4 * kMi);

// Baseline for the queries: a plain scan of 32 samples, the most a query scans outside the pyramid.
void BM_Scan32Samples(benchmark::State& state) {
    const auto samples = RandomSamples(4 * kMi);
    std::mt19937 random(3);
    std::uniform_int_distribution<size_t> position(0, samples->size() - 32);
    std::vector<size_t> starts(kQueries);
    for (auto& start : starts) {
        start = position(random);
    }
    size_t next = 0;
    for (auto _ : state) {
        MinMax result;
        const int16_t* first = samples->data() + starts[next];
        for (int i = 0; i < 32; ++i) {
            result.Merge(MinMax(first[i], first[i]));
        }
        benchmark::DoNotOptimize(result);
        next = (next + 1) % kQueries;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scan32Samples);

} // namespace
