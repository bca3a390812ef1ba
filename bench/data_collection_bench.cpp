// Data collections: appending a chunk, registering and unregistering a reader (alone and from four threads at once),
// locating the chunk of a sample (among equal and uneven chunks) and reading a chunk's entry through a reader.
// Baselines in the same run: the append against a push onto a bare mutex-guarded vector, the registration against two
// bare mutex lock/unlock pairs.
#include "sample_data/AnalogData.h"
#include "sample_data/SampleData.h"
#include "sample_data/detail/AnalogDataCollectionInternals.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace {

using Tervan::Graph::AnalogData;
using Tervan::Graph::SampleData;
using Internals = Tervan::Graph::Detail::AnalogDataCollectionInternals;

std::shared_ptr<const AnalogData> SmallChunk() {
    static const auto chunk = std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(64, 1));
    return chunk;
}

// Appends until a collection holds this many chunks, then starts a new one (outside the timing).
constexpr int64_t kChunksPerCollection = 1 << 20;

void BM_AddData(benchmark::State& state) {
    auto collection = std::make_shared<Internals>(nullptr, nullptr);
    int64_t held = 0;
    for (auto _ : state) {
        if (held == kChunksPerCollection) {
            state.PauseTiming();
            collection = std::make_shared<Internals>(nullptr, nullptr);
            held = 0;
            state.ResumeTiming();
        }
        collection->AddData(SmallChunk());
        ++held;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddData);

void BM_BareLockedVectorPush(benchmark::State& state) {
    std::mutex mutex; // guards entries; the only lock
    std::vector<SampleData<AnalogData>> entries;
    int64_t next = 0;
    for (auto _ : state) {
        if (static_cast<int64_t>(entries.size()) == kChunksPerCollection) {
            state.PauseTiming();
            entries = {};
            state.ResumeTiming();
        }
        std::lock_guard lock(mutex);
        entries.push_back({SmallChunk(), next, next + 64});
        next += 64;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLockedVectorPush);

std::shared_ptr<Internals> CollectionWith(int64_t chunks) {
    auto collection = std::make_shared<Internals>(nullptr, nullptr);
    for (int64_t i = 0; i < chunks; ++i) {
        collection->AddData(SmallChunk());
    }
    return collection;
}

// One shared collection for the threaded runs.
const std::shared_ptr<Internals>& SharedCollection() {
    static const auto collection = CollectionWith(1000);
    return collection;
}

void BM_RegisterUnregisterReader(benchmark::State& state) {
    const auto& collection = SharedCollection();
    for (auto _ : state) {
        auto reader = collection->RegisterReader();
        benchmark::DoNotOptimize(reader.first.GetEndSample());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterUnregisterReader)->Threads(1)->Threads(4);

void BM_BareLockPairs(benchmark::State& state) {
    static std::mutex first;  // stands in for a collection mutex; taken before second
    static std::mutex second; // stands in for a table mutex
    for (auto _ : state) {
        {
            std::lock_guard outer(first);
            std::lock_guard inner(second);
        }
        std::lock_guard again(second);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLockPairs)->Threads(1)->Threads(4);

constexpr size_t kQueries = 4096;

void BM_FindChunkIndex(benchmark::State& state) {
    const auto collection = CollectionWith(state.range(0));
    const auto reader = collection->RegisterReader().first;
    std::mt19937 random(5);
    std::uniform_int_distribution<int64_t> sample(reader.GetFirstSample(), reader.GetEndSample() - 1);
    std::vector<int64_t> samples(kQueries);
    for (auto& s : samples) {
        s = sample(random);
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.FindChunkIndex(samples[next]));
        next = (next + 1) % kQueries;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindChunkIndex)->Arg(16)->Arg(1000)->Arg(1 << 20);

// Chunks of random sizes (0 to 128 samples), where the interpolated probe guesses less well.
void BM_FindChunkIndexUnevenChunks(benchmark::State& state) {
    auto table = std::make_shared<Internals::Table>(nullptr, nullptr);
    std::mt19937 random(8);
    int64_t next = 0;
    for (int64_t i = 0; i < state.range(0); ++i) {
        const int64_t count = std::uniform_int_distribution<int64_t>(0, 128)(random);
        table->Append(SmallChunk(), next, next + count);
        next += count;
    }
    const auto reader = table->RegisterReader();
    std::uniform_int_distribution<int64_t> sample(0, next - 1);
    std::vector<int64_t> samples(kQueries);
    for (auto& s : samples) {
        s = sample(random);
    }
    size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.FindChunkIndex(samples[index]));
        index = (index + 1) % kQueries;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindChunkIndexUnevenChunks)->Arg(1000)->Arg(1 << 20);

void BM_EntryLookup(benchmark::State& state) {
    const auto collection = CollectionWith(state.range(0));
    const auto reader = collection->RegisterReader().first;
    std::mt19937 random(6);
    std::uniform_int_distribution<uint64_t> index(0, reader.GetEndChunkIndex() - 1);
    std::vector<uint64_t> indexes(kQueries);
    for (auto& i : indexes) {
        i = index(random);
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader[indexes[next]].mFirstSample);
        next = (next + 1) % kQueries;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryLookup)->Arg(1000)->Arg(1 << 20);

} // namespace
