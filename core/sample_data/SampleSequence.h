#pragma once

#include "graph/records/BitState.h"
#include "sample_data/ByteArray.h"
#include "sample_data/SampleSequencePtr.h"
#include "sample_data/SeekEntry.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace Tervan::Graph {
class SerializationStream;
class DeserializationStream;
} // namespace Tervan::Graph

namespace Tervan::Digital {

// One digital channel's samples, run-length encoded, with a seek index for random access and the channel's sample
// rate as an exact fraction. Immutable once built and shared read-only between threads through SampleSequencePtr;
// only the reference count changes, atomically.
//
// Encoding: a series of elements, each starting with a header byte. A packed element (bit 7 set) holds seven samples
// in bits 6 (first) to 0 (last). A run (bit 7 clear) holds value + 1 samples, where value is bits 0-5 for a short run
// (bit 6 clear) or, for a long run (bit 6 set), bits 0-5 followed by 7 bits from each continuation byte, most
// significant first, bit 7 of a continuation byte marking that another follows. A run's level is the opposite of the
// last sample of the element before it; the first element's comes from seek entry 0.
//
// Seek index: entry 0 is {0, 0, level of sample 0}; each further entry lies at the first element header at least 100
// bytes beyond the previous entry.
//
// The iterator classes are defined in SampleSequenceIterator.h and SampleSequenceIteratorPtr.h.
class SampleSequence {
public:
    class Iterator;
    class IteratorPtr;

    // Entries are placed at the first element at least this many bytes beyond the previous entry.
    static constexpr uint64_t kSeekEntrySpacing = 100;

    // Encodes packed input bits: sample 8k + i is bit i of input byte k, a set bit High. The runs are maximal and the
    // ratio is kept as given. An empty range gives a null pointer.
    // Throws TervanException for a denominator of 0 or a ratio term of INT64_MIN, which could not be stored and read
    // back.
    static SampleSequencePtr Encode(const uint8_t* first, const uint8_t* end, int64_t numerator, int64_t denominator);
    // As Encode, but an empty range gives an empty sequence (no bytes, no seek entries, 0 samples).
    static SampleSequencePtr EncodeOrEmpty(const uint8_t* first,
                                           const uint8_t* end,
                                           int64_t numerator,
                                           int64_t denominator);
    // Takes over already encoded bytes whose sample 0 has `firstLevel`, and builds the seek index and the sample count
    // by walking the elements. The bytes are not trusted: a first header cut short, a long-run header with more than
    // nine continuation bytes or a length beyond 64 bits, or a total beyond 64 bits throws TervanException "Invalid
    // data sequence or position". A long-run header cut short at the end of the bytes ends the sequence there. The
    // ratio is refused as by Encode.
    static SampleSequencePtr Create(ByteArray bytes, BitState firstLevel, int64_t numerator, int64_t denominator);

    SampleSequence(const SampleSequence&) = delete;
    SampleSequence& operator=(const SampleSequence&) = delete;

    uint64_t GetSampleCount() const { return mSampleCount; }
    // 72 + encoded bytes + 24 per seek entry: what pipes and stores count for the sequence.
    uint64_t GetMemoryBytes() const;
    // The sample rate in samples per second as (numerator, denominator).
    std::pair<int64_t, int64_t> GetRatio() const { return {mRatioNumerator, mRatioDenominator}; }
    const ByteArray& GetBytes() const { return mBytes; }
    const std::vector<SeekEntry>& GetSeekIndex() const { return mSeekIndex; }

    // The level of sample n. Throws as IteratorAt.
    BitState GetBitState(uint64_t n) const;
    // An iterator on sample n, found through the seek index. Throws TervanException "Sample index out of range" when
    // n is not below the sample count.
    Iterator IteratorAt(uint64_t n) const;
    // The same iterator on the heap.
    IteratorPtr HeapIteratorAt(uint64_t n) const;

private:
    friend class SampleSequencePtr;
    friend Graph::DeserializationStream& operator>>(Graph::DeserializationStream& stream, SampleSequencePtr& sequence);
    friend Graph::SerializationStream& operator<<(Graph::SerializationStream& stream, const SampleSequence& sequence);

    SampleSequence() = default;
    ~SampleSequence() = default;

    // Refuses a ratio that could not be stored and read back: TervanException for a denominator of 0 or a term of
    // INT64_MIN.
    static void CheckRatio(int64_t numerator, int64_t denominator);

    // A new sequence (count 1) held by the pointer returned.
    static std::pair<SampleSequence*, SampleSequencePtr> MakeNew() {
        auto* created = new SampleSequence;
        return {created, SampleSequencePtr(created, SampleSequencePtr::AdoptTag{})};
    }
    // A new reference to a sequence that the caller already keeps alive.
    static SampleSequencePtr Share(const SampleSequence& sequence) {
        return SampleSequencePtr(&sequence, SampleSequencePtr::ShareTag{});
    }
    // The last seek entry at or before sample n, which must be below the sample count.
    const SeekEntry& FindSeekEntry(uint64_t n) const;

    mutable std::atomic<uint32_t> mReferenceCount{1};
    ByteArray mBytes;
    std::vector<SeekEntry> mSeekIndex;
    uint64_t mSampleCount = 0;
    int64_t mRatioNumerator = 1;
    int64_t mRatioDenominator = 1;
};

// The stored form: the byte count and the bytes, the seek entry count and per entry its first sample, byte position
// (64 bits each) and level (32 bits), then the sample count, the ratio numerator and the ratio denominator; all
// little-endian.
Graph::SerializationStream& operator<<(Graph::SerializationStream& stream, const SampleSequence& sequence);
// Reads a stored form into a new sequence and hands it to `sequence`, normalising the ratio to lowest terms with a
// positive denominator. Stored data is not trusted: counts are checked against what the stream can still deliver
// before anything is allocated, and the bytes must decode as Create accepts them, into exactly the stored seek index
// and sample count (TervanException "Invalid data sequence or position" otherwise; a stored sequence without bytes
// may have no seek entry). A denominator of 0 throws TervanException "Cannot have a ratio with a denominator of
// zero", a ratio term of INT64_MIN "Invalid data sequence or position". On failure `sequence` is unchanged.
Graph::DeserializationStream& operator>>(Graph::DeserializationStream& stream, SampleSequencePtr& sequence);

} // namespace Tervan::Digital
