#pragma once

#include "sample_data/SampleData.h"
#include "sample_data/SynchronousDataCollectionInternals.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph::Detail {

// What a reader handle owns: its hold on the chunk table and the sampling configuration as it was when the reader was
// made. Iterators point at it, so it stays at one address while the handle moves.
template <typename T>
struct DataCollectionReaderInternals {
    using Table = SynchronousDataCollectionInternals<T>;
    using Registration = typename Table::ReaderRegistration;
    using Entry = SampleData<T>;

    Registration mRegistration;
    SamplingConfiguration mSamplingConfiguration;
};

// Positions outside a reader's samples.
[[noreturn]] inline void ThrowOutOfRange() {
    throw std::range_error("Out of range");
}

// Time conversions of a reader made before any sampling configuration was set (rate 0) are refused rather than
// computed: every sample would sit at one time and every time at sample 0.
inline void RequireSampleRate(const SamplingConfiguration& configuration) {
    if (!(configuration.mSampleRate > 0.0)) {
        throw std::runtime_error("Reader has no sample rate to convert times with");
    }
}

// sample + offset, or "Out of range" when that leaves the 64-bit range.
inline int64_t OffsetSample(int64_t sample, int64_t offset) {
    int64_t result;
    if (__builtin_add_overflow(sample, offset, &result)) {
        ThrowOutOfRange();
    }
    return result;
}

template <typename T>
uint64_t ChunkSampleCount(const SampleData<T>& entry) {
    return static_cast<uint64_t>(entry.mEndSample - entry.mFirstSample);
}

// The first chunk at or after `chunkIndex` that holds samples, stepping over chunks without any. The caller knows
// that the registration holds a sample at or after that chunk; lookups throw as ReaderRegistration::operator[].
template <typename Registration>
auto NextChunkWithSamples(const Registration& registration, uint64_t chunkIndex) {
    for (;; ++chunkIndex) {
        const auto& entry = registration[chunkIndex];
        if (entry.mEndSample > entry.mFirstSample) {
            return std::pair{chunkIndex, &entry};
        }
    }
}

// The last chunk before `chunkIndex` that holds samples, as NextChunkWithSamples backwards.
template <typename Registration>
auto PreviousChunkWithSamples(const Registration& registration, uint64_t chunkIndex) {
    for (;;) {
        // Below the first chunk the index wraps and the lookup refuses it.
        const auto& entry = registration[--chunkIndex];
        if (entry.mEndSample > entry.mFirstSample) {
            return std::pair{chunkIndex, &entry};
        }
    }
}

} // namespace Tervan::Graph::Detail
