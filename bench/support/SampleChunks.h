// Sample chunks and collections for the sample-data benchmarks. A collection of any length is one chunk object
// appended again and again, so memory stays small whatever the sample count.
#pragma once

#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "tervan_base/SamplingConfiguration.h"

#include <algorithm>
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
