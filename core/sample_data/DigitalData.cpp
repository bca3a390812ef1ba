/*
 * Wraps one encoded digital sample sequence as a graph data chunk. Queries are forwarded to the
 * sequence, and each of them also handles a chunk that has none. Such a chunk is written in the
 * same layout as an empty sequence, so reading needs no special case.
 */
#include "sample_data/DigitalData.h"

#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationStream.h"
#include "tervan_base/TervanException.h"

#include <utility>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalData, "Tervan::Graph::DigitalData")

namespace {

// The ratio a chunk without a sequence reports and stores.
constexpr int64_t kNoRatioNumerator = 0;
constexpr int64_t kNoRatioDenominator = 1;

} // namespace

DigitalData::DigitalData(const uint8_t* first, const uint8_t* end, int64_t numerator, int64_t denominator)
    : Data(TypeId()), mSequence(Digital::SampleSequence::Encode(first, end, numerator, denominator)) {}

// The sequence starts out null and is filled by the reading operator below.
DigitalData::DigitalData(DeserializationStream& stream) : Data(TypeId()) {
    stream >> *this;
}

DigitalData::DigitalData(Digital::SampleSequencePtr&& sequence) : Data(TypeId()), mSequence(std::move(sequence)) {
    // Makes the source null whatever the pointer's move leaves in it.
    sequence.reset();
}

DigitalData::~DigitalData() = default;

std::shared_ptr<DigitalData> DigitalData::FromSampleSequence(Digital::SampleSequencePtr&& sequence) {
    return std::make_shared<DigitalData>(std::move(sequence));
}

size_t DigitalData::GetMemoryBytes() const {
    return mSequence ? mSequence->GetMemoryBytes() : 0;
}

uint64_t DigitalData::GetSampleCount() const {
    return mSequence ? mSequence->GetSampleCount() : 0;
}

Digital::BitState DigitalData::GetBitState(uint64_t n) const {
    // Without a sequence there are no samples, so even index 0 is out of range.
    if (!mSequence) {
        throw TervanException("Sample index out of range");
    }
    return mSequence->GetBitState(n);
}

Digital::SampleSequence::IteratorPtr DigitalData::IteratorAt(uint64_t n) const {
    if (!mSequence) {
        throw TervanException("Sample index out of range");
    }
    return mSequence->HeapIteratorAt(n);
}

std::pair<int64_t, int64_t> DigitalData::GetRatio() const {
    return mSequence ? mSequence->GetRatio() : std::pair<int64_t, int64_t>{kNoRatioNumerator, kNoRatioDenominator};
}

SerializationStream& operator<<(SerializationStream& stream, const DigitalData& data) {
    // A null sequence does not survive a round trip as null: it reads back as a sequence with 0
    // samples. Code that asks whether a chunk is empty should therefore test the sample count, not
    // the pointer.
    if (data.mSequence) {
        return stream << *data.mSequence;
    }
    // The stored form of an empty sequence: no bytes, no seek entries, no samples.
    stream.Write<uint64_t>(0);
    stream.Write<uint64_t>(0);
    stream.Write<uint64_t>(0);
    // The same pair that GetRatio reports, so the ratio 0/1 is equal before writing and after
    // reading.
    stream.Write<int64_t>(kNoRatioNumerator);
    stream.Write<int64_t>(kNoRatioDenominator);
    return stream;
}

DeserializationStream& operator>>(DeserializationStream& stream, DigitalData& data) {
    // Reads straight into the member, so keeping the old sequence on failure rests on the
    // pointer's own reading operator.
    stream >> data.mSequence;
    return stream;
}

} // namespace Tervan::Graph
