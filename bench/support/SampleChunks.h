// Sample chunks and collections for the sample-data benchmarks. A collection of any length is one chunk object
// appended again and again, so memory stays small whatever the sample count, or cycles through a pool of distinct
// chunks where the figure must include reading cold memory.
#pragma once

#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace VelocoreBench {

inline constexpr int64_t kChunkSamples = int64_t{1} << 20;

// Chunks of kChunkSamples needed to hold `samples`.
inline int64_t ChunksFor(int64_t samples) {
    return (samples + kChunkSamples - 1) / kChunkSamples;
}

// One chunk of kChunkSamples: a random walk of steps -10..10, built once.
inline const std::shared_ptr<const Tervan::Graph::AnalogData>& SharedAnalogChunk() {
    static const auto chunk = [] {
        std::mt19937 random(7);
        auto samples = std::make_shared<std::vector<int16_t>>(kChunkSamples);
        int value = 0;
        for (auto& sample : *samples) {
            value = std::clamp(value + static_cast<int>(random() % 21) - 10, -30000, 30000);
            sample = static_cast<int16_t>(value);
        }
        return std::make_shared<const Tervan::Graph::AnalogData>(std::move(samples));
    }();
    return chunk;
}

// The first `count` of a pool of distinct chunks of kChunkSamples, each a random walk of steps -10..10 from its own
// seed and start level, built as first asked for and kept. A collection cycling through more of them than the
// last-level cache holds reads cold memory, as a long capture does.
inline std::vector<std::shared_ptr<const Tervan::Graph::AnalogData>> DistinctAnalogChunks(size_t count) {
    static std::vector<std::shared_ptr<const Tervan::Graph::AnalogData>> pool;
    while (pool.size() < count) {
        uint64_t state = 0x9E3779B97F4A7C15ull * (pool.size() + 1);
        auto samples = std::make_shared<std::vector<int16_t>>(kChunkSamples);
        int value = static_cast<int>(pool.size() * 97 % 20001) - 10000;
        for (auto& sample : *samples) {
            // xorshift64: cheap enough to build hundreds of chunks in a second.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            value = std::clamp(value + static_cast<int>(state % 21) - 10, -30000, 30000);
            sample = static_cast<int16_t>(value);
        }
        pool.push_back(std::make_shared<const Tervan::Graph::AnalogData>(std::move(samples)));
    }
    return {pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Appends the same chunk object `count` times.
template <typename Collection, typename Chunk>
void AppendRepeatedly(Collection& collection, const std::shared_ptr<const Chunk>& chunk, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        collection.AddData(std::shared_ptr<const Chunk>(chunk));
    }
}

// The shared random-walk chunk repeated to hold `samples`.
inline Tervan::Graph::AnalogDataCollection AnalogCollectionOf(int64_t samples,
                                                              const Tervan::SamplingConfiguration& configuration) {
    Tervan::Graph::AnalogDataCollection collection({});
    collection.SetSamplingConfiguration(configuration);
    AppendRepeatedly(collection, SharedAnalogChunk(), ChunksFor(samples));
    return collection;
}

// A collection holding `samples` in chunks of kChunkSamples, every chunk distinct up to `poolSize` chunks, then the
// pool cycled.
inline Tervan::Graph::AnalogDataCollection DistinctAnalogCollectionOf(
    int64_t samples, const Tervan::SamplingConfiguration& configuration, int64_t poolSize) {
    const int64_t chunks = ChunksFor(samples);
    const auto pool = DistinctAnalogChunks(static_cast<size_t>(std::min(chunks, poolSize)));
    Tervan::Graph::AnalogDataCollection collection({});
    collection.SetSamplingConfiguration(configuration);
    for (int64_t i = 0; i < chunks; ++i) {
        collection.AddData(std::shared_ptr<const Tervan::Graph::AnalogData>(pool[static_cast<size_t>(i) % pool.size()]));
    }
    return collection;
}

// A run-length chunk: `runs` alternate from `firstLevel`; the rate is `rateNumerator` / 1 samples per second.
inline std::shared_ptr<const Tervan::Graph::DigitalData> DigitalChunkOfRuns(Tervan::Digital::BitState firstLevel,
                                                                            const std::vector<uint64_t>& runs,
                                                                            int64_t rateNumerator) {
    std::vector<uint8_t> bytes;
    for (const uint64_t run : runs) {
        Tervan::Digital::AppendRunLength(bytes, run);
    }
    auto* copy = new uint8_t[bytes.size() + 1];
    std::memcpy(copy, bytes.data(), bytes.size());
    Tervan::Digital::ByteArray array(copy, bytes.size(), [](const uint8_t* data, uint64_t) { delete[] data; });
    return std::make_shared<const Tervan::Graph::DigitalData>(
        Tervan::Digital::SampleSequence::Create(std::move(array), firstLevel, rateNumerator, 1));
}

} // namespace VelocoreBench
