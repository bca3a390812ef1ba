// Chunked byte queue pops against memcpy of the same number of bytes. A pop inside one buffer hands out a view, so
// its cost should not grow with the block; a chunk that straddles two buffers is copied (into a new vector), so it
// should stay close to memcpy.
#include "tervan_base/ChunkedByteQueue.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Tervan::ByteBlock;
using Tervan::ChunkedByteQueue;

constexpr int kViewChunkSize = 64;

std::shared_ptr<const std::vector<uint8_t>> MakeBuffer(int64_t size) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes->size(); ++i) {
        (*bytes)[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

// Push one buffer of whole chunks, pop all of it as one view.
void BM_PopView(benchmark::State& state) {
    const int64_t size = state.range(0);
    const auto buffer = MakeBuffer(size);
    ChunkedByteQueue queue(kViewChunkSize);
    for (auto _ : state) {
        queue.Push(buffer);
        const ByteBlock block = queue.Pop();
        benchmark::DoNotOptimize(block.GetBytes().data());
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.SetItemsProcessed(state.iterations());
}

// Every chunk starts half way into one buffer and ends half way into the next, so every pop copies one chunk.
void BM_PopStraddling(benchmark::State& state) {
    const int64_t chunkSize = state.range(0);
    const auto buffer = MakeBuffer(chunkSize);
    ChunkedByteQueue queue(static_cast<int>(chunkSize));
    queue.Push(MakeBuffer(chunkSize / 2));
    for (auto _ : state) {
        queue.Push(buffer);
        const ByteBlock block = queue.Pop();
        benchmark::DoNotOptimize(block.GetBytes().data());
    }
    state.SetBytesProcessed(state.iterations() * chunkSize);
    state.SetItemsProcessed(state.iterations());
}

// Baseline: copying the same bytes into a buffer that already exists.
void BM_Memcpy(benchmark::State& state) {
    const int64_t size = state.range(0);
    const auto source = MakeBuffer(size);
    std::vector<uint8_t> target(static_cast<size_t>(size));
    for (auto _ : state) {
        std::memcpy(target.data(), source->data(), target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.SetItemsProcessed(state.iterations());
}

// 64 B to 4 MiB.
void Sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->RangeMultiplier(16)->Range(64, 4 << 20);
}

BENCHMARK(BM_PopView)->Apply(Sizes);
BENCHMARK(BM_PopStraddling)->Apply(Sizes);
BENCHMARK(BM_Memcpy)->Apply(Sizes);

} // namespace
