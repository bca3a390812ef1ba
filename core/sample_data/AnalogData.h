#pragma once

#include "graph/engine/Data.h"
#include "sample_data/MinMax.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Tervan::Graph {

class DeserializationStream;
class SerializationStream;

namespace Detail {
class AnalogDataInternals;
} // namespace Detail

// One immutable chunk of consecutive samples of an analog channel, with a min/max pyramid over groups of 16 samples
// that answers range extremes and threshold searches in O(log N) instead of a walk over the samples. Shared between
// threads as std::shared_ptr<const AnalogData>; it has no lock because it never changes.
//
// Sample indexes are relative to the chunk and 32-bit: a chunk holds fewer than 2^32 samples.
class AnalogData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // What the threshold searches return when no sample matches.
    static constexpr int64_t kNoMatch = std::numeric_limits<int64_t>::max();
    // One more than the largest sample count a chunk takes.
    static constexpr uint64_t kSampleCountLimit = uint64_t{1} << 32;

    // Shares the vector (never copies it) and builds the pyramid. Throws std::invalid_argument for a null vector and
    // std::length_error for 2^32 or more samples.
    explicit AnalogData(std::shared_ptr<const std::vector<int16_t>> samples);
    // Reads a chunk in the form Serialize writes. Every count is checked against the bytes the stream has left and
    // against the shape the pyramid must have for the sample count before anything is allocated; damaged input throws
    // std::runtime_error "DeserializationFile::OnFileError: ".
    explicit AnalogData(DeserializationStream& stream);
    ~AnalogData() override;

    AnalogData(const AnalogData&) = delete;
    AnalogData& operator=(const AnalogData&) = delete;

    // The figure fixed when the chunk is made: the chunk object, the sample storage (a built chunk's vector by
    // capacity, a restored chunk's block as it lies in memory) and the pyramid's block as it lies in memory. A
    // restored chunk computes it afresh; the figure in the file is not used.
    size_t GetMemoryBytes() const override;

    uint64_t GetSampleCount() const;
    // Throws std::out_of_range for an index not below the sample count.
    int16_t GetSample(uint64_t index) const;
    // All samples, in the chunk's own storage, for block-wise readers; valid while the chunk lives.
    std::span<const int16_t> GetSamples() const;
    // The extremes of samples [mBegin, mEnd) of this chunk; the empty pair for an empty range. Throws
    // std::out_of_range unless 0 <= mBegin <= mEnd <= the sample count.
    MinMax GetMinMax(SampleInterval range) const;
    // GetMinMax of the samples before `sample` and of those from it on, in one call: a column edge inside a chunk
    // ends one column and starts the next. Throws std::out_of_range for a sample past the sample count.
    std::pair<MinMax, MinMax> GetMinMaxAround(uint64_t sample) const;

    // GetMinMax over all the samples, computed once when the chunk is made.
    MinMax GetTotalMinMax() const;
    // Starts loading what GetMinMax(range) reads, so that queries on chunks out of the cache can have their memory
    // reads in flight together. Only a hint: it changes nothing, and a range outside the chunk is ignored.
    void PrefetchMinMax(SampleInterval range) const noexcept;
    // The same for GetMinMaxAround(sample).
    void PrefetchMinMaxAround(uint64_t sample) const noexcept;

    // The index of the first sample at or after `start` that is strictly above (below) the threshold, or kNoMatch.
    // A start at or beyond the end finds nothing.
    int64_t FindFirstAbove(uint32_t start, int16_t threshold) const;
    int64_t FindFirstBelow(uint32_t start, int16_t threshold) const;

    // Little-endian, no padding: sample count (u64), the samples (i16 each), level count (u64), then per level its
    // entry count (u64) and entries (min, max: i16 each), the level-0 fill count (u32), the memory figure (u64).
    void Serialize(SerializationStream& stream) const;

private:
    std::unique_ptr<Detail::AnalogDataInternals> mInternals;
};

} // namespace Tervan::Graph
