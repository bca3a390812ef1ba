#pragma once

#include "graph/records/BitState.h"
#include "graph/engine/Data.h"
#include "sample_data/SampleSequence.h"
#include "sample_data/SampleSequenceIterator.h"
#include "sample_data/SampleSequenceIteratorPtr.h"
#include "sample_data/SampleSequencePtr.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Tervan::Graph {

class SerializationStream;
class DeserializationStream;

// One immutable block of samples of one digital channel, held only in the run-length encoding of a SampleSequence.
// Chunk samples are numbered from 0; a collection gives them their absolute numbers. A chunk made from an empty input
// has no sequence and no samples.
class DigitalData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Encodes packed input bits: byte k holds samples 8k to 8k + 7, least significant bit first. The ratio is the
    // sample rate as an exact fraction (throws as SampleSequence::Encode). An empty range leaves the sequence null.
    DigitalData(const uint8_t* first, const uint8_t* end, int64_t numerator, int64_t denominator);
    // Reads one sequence in its stored form (throws as reading a sequence does; the chunk is then not made).
    explicit DigitalData(DeserializationStream& stream);
    // Takes over an already built sequence; the source is left null.
    explicit DigitalData(Digital::SampleSequencePtr&& sequence);
    ~DigitalData() override;

    // A new shared chunk that takes over an already built sequence; the source is left null.
    static std::shared_ptr<DigitalData> FromSampleSequence(Digital::SampleSequencePtr&& sequence);

    // The sequence's memory figure; 0 without a sequence.
    size_t GetMemoryBytes() const override;
    // 0 without a sequence.
    uint64_t GetSampleCount() const;
    // The level of chunk sample n; TervanException "Sample index out of range" when n is not below the sample count.
    Digital::BitState GetBitState(uint64_t n) const;
    // A heap iterator on chunk sample n, found through the seek index; throws as GetBitState.
    Digital::SampleSequence::IteratorPtr IteratorAt(uint64_t n) const;
    // The sample rate as (numerator, denominator); (0, 1) without a sequence.
    std::pair<int64_t, int64_t> GetRatio() const;
    // The chunk's sequence; null for a chunk made from an empty input.
    const Digital::SampleSequencePtr& GetSampleSequence() const { return mSequence; }

    // Writes the stored form of the sequence and nothing else. A chunk without a sequence is written as an empty
    // sequence (no bytes, no seek entries, 0 samples, ratio 0/1), which reads back as a chunk with 0 samples.
    friend SerializationStream& operator<<(SerializationStream& stream, const DigitalData& data);
    // Reads a sequence in its stored form and makes it the chunk's sequence. Only for a chunk not yet handed on; on
    // failure the chunk keeps its sequence.
    friend DeserializationStream& operator>>(DeserializationStream& stream, DigitalData& data);

private:
    Digital::SampleSequencePtr mSequence;
};

} // namespace Tervan::Graph
