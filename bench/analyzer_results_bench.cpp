// An analyzer's results on the data path: frames added by the worker (each under the results' mutex, with the host's
// memory callback installed), and frame lookups by sample range over 10^7 frames, both with caches cold (random
// ranges over the whole capture) and warm (the same few ranges again). Baselines in the same run: appending to a bare
// vector of frames, and a bare binary search over a vector of ending samples.
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr S64 kFrameWidth = 8;
constexpr int64_t kFramesPerBatch = 1 << 20;
constexpr int64_t kSearchFrames = 10'000'000;

class BenchResults : public AnalyzerResults {
public:
    BenchResults() {
        mResultsData->SetMemoryChangeCallback([this](long long change) { mAccount += change; });
    }
    void BuildBubbleText(U64, Channel&, DisplayBase) override {}
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64, DisplayBase) override {}
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}

    AnalyzerResultsData& Data() { return *mResultsData; }

    long long mAccount = 0;
};

Frame FrameAt(int64_t index) {
    Frame frame;
    frame.mStartingSampleInclusive = index * kFrameWidth;
    frame.mEndingSampleInclusive = index * kFrameWidth + kFrameWidth - 1;
    frame.mData1 = static_cast<U64>(index);
    return frame;
}

// A batch of frames. Fresh: into new results, so growth and first touch of its memory are included. Steady: into
// results whose frames were all discarded, so the retained storage is reused, as during a long capture that the host
// keeps bounded.
void BM_AddFrame(benchmark::State& state) {
    const bool steady = state.range(0) != 0;
    auto results = std::make_unique<BenchResults>();
    S64 nextFrame = 0;
    for (auto _ : state) {
        if (!steady) {
            results = std::make_unique<BenchResults>();
            nextFrame = 0;
        }
        for (int64_t i = 0; i < kFramesPerBatch; ++i) {
            benchmark::DoNotOptimize(results->AddFrame(FrameAt(nextFrame++)));
        }
        if (steady) {
            state.PauseTiming();
            results->Data().DiscardFramesOlderThan(static_cast<U64>(nextFrame * kFrameWidth));
            state.ResumeTiming();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
    state.SetLabel(steady ? "steady" : "fresh");
}
BENCHMARK(BM_AddFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AddFrameBaselineVector(benchmark::State& state) {
    const bool steady = state.range(0) != 0;
    std::vector<Frame> frames;
    for (auto _ : state) {
        if (steady) {
            frames.clear();
        } else {
            frames = std::vector<Frame>();
        }
        for (int64_t i = 0; i < kFramesPerBatch; ++i) {
            frames.push_back(FrameAt(i));
        }
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
    state.SetLabel(steady ? "steady" : "fresh");
}
BENCHMARK(BM_AddFrameBaselineVector)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Query ranges: a frame's width somewhere in the capture. Cold: spread over all frames; warm: 16 ranges repeated.
std::vector<std::pair<S64, S64>> Ranges(bool warm) {
    std::mt19937_64 random(42);
    std::uniform_int_distribution<S64> sample(0, kSearchFrames * kFrameWidth - 1);
    std::vector<std::pair<S64, S64>> ranges(warm ? 16 : 1 << 16);
    for (auto& range : ranges) {
        const S64 start = sample(random);
        range = {start, start + kFrameWidth};
    }
    return ranges;
}

BenchResults& SearchResults() {
    static const std::unique_ptr<BenchResults> results = [] {
        auto made = std::make_unique<BenchResults>();
        for (int64_t i = 0; i < kSearchFrames; ++i) {
            made->AddFrame(FrameAt(i));
        }
        return made;
    }();
    return *results;
}

void BM_GetFramesInRange(benchmark::State& state) {
    const bool warm = state.range(0) != 0;
    BenchResults& results = SearchResults();
    const auto ranges = Ranges(warm);
    size_t next = 0;
    for (auto _ : state) {
        const auto& [start, end] = ranges[next];
        next = next + 1 == ranges.size() ? 0 : next + 1;
        U64 first = 0;
        U64 last = 0;
        benchmark::DoNotOptimize(results.GetFramesInRange(start, end, &first, &last));
        benchmark::DoNotOptimize(first + last);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(warm ? "warm" : "cold");
}
BENCHMARK(BM_GetFramesInRange)->Arg(0)->Arg(1);

// The same two lower bounds over a bare vector of ending samples.
void BM_GetFramesInRangeBaselineSearch(benchmark::State& state) {
    const bool warm = state.range(0) != 0;
    static const std::vector<S64> ends = [] {
        std::vector<S64> made(kSearchFrames);
        for (int64_t i = 0; i < kSearchFrames; ++i) {
            made[static_cast<size_t>(i)] = FrameAt(i).mEndingSampleInclusive;
        }
        return made;
    }();
    const auto ranges = Ranges(warm);
    size_t next = 0;
    for (auto _ : state) {
        const auto& [start, end] = ranges[next];
        next = next + 1 == ranges.size() ? 0 : next + 1;
        const auto first = std::lower_bound(ends.begin(), ends.end(), start);
        const auto last = std::lower_bound(first, ends.end(), end);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(last);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(warm ? "warm" : "cold");
}
BENCHMARK(BM_GetFramesInRangeBaselineSearch)->Arg(0)->Arg(1);

} // namespace
