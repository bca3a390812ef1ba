#pragma once

#include "graph/records/BitState.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/SampleSequenceIterator.h"
#include "tervan_base/time/GraphTime.h"

#include <compare>
#include <cstdint>
#include <iterator>

namespace Tervan::Graph {

// A position in a digital reader's samples [first sample, end sample]: a sample number, the chunk that holds it and a
// cursor into that chunk's encoded bytes. A value type; copies (one record and one cursor) move independently. Valid
// while its reader lives (moving the reader handle is fine). Chunks without samples are stepped over. Operations that
// fail leave the iterator unchanged, except after the collection is destroyed (the iterator is then no longer usable,
// but never reads freed memory).
//
// A default-constructed iterator belongs to no reader and must be assigned before use.
class DigitalDataCollection::Reader::Iterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Digital::BitState;
    using difference_type = int64_t;
    using pointer = void;
    using reference = Digital::BitState;

    Iterator() = default;

    // The level of the current sample; "Out of range" at the end.
    Digital::BitState operator*() const;
    // The level of the sample at sample number + offset, without moving; "Out of range" outside [first sample, end
    // sample).
    Digital::BitState operator[](int64_t offset) const;

    // One sample forward; "Out of range" at the end.
    Iterator& operator++();
    // One sample back; "Out of range" at the first sample. From the end it reaches the last sample.
    Iterator& operator--();
    // Either way; "Out of range" beyond either end.
    Iterator& operator+=(int64_t count);
    // The remaining moves, so that ReverseIterator has all of the standard adaptor's operations.
    Iterator& operator-=(int64_t count);
    Iterator operator+(int64_t count) const;
    Iterator operator-(int64_t count) const;

    // Positions of the same reader compare by sample number.
    friend bool operator==(const Iterator& left, const Iterator& right) noexcept {
        return left.mState.mSampleNumber == right.mState.mSampleNumber;
    }
    friend std::strong_ordering operator<=>(const Iterator& left, const Iterator& right) noexcept {
        return left.mState.mSampleNumber <=> right.mState.mSampleNumber;
    }
    // This sample number minus the other's.
    int64_t operator-(const Iterator& other) const noexcept {
        return mState.mSampleNumber - other.mState.mSampleNumber;
    }

    int64_t GetSampleNumber() const noexcept { return mState.mSampleNumber; }
    // The time of the sample by the reader's sampling configuration.
    GraphTime GetTime() const;

private:
    friend class Reader;

    struct State {
        const Internals* mReader = nullptr;
        int64_t mSampleNumber = 0;
        // Below the end sample: the chunk holding the sample and the sample's index in it. At the end: index 0, count
        // 0, no chunk, no cursor, and a chunk index past the last chunk with samples.
        uint64_t mChunkIndex = 0;
        uint64_t mIndexInChunk = 0;
        uint64_t mChunkSampleCount = 0;
        // Kept alive by the reader's registration.
        const DigitalData* mChunk = nullptr;
        // The reader's samples.
        int64_t mFirstSample = 0;
        int64_t mEndSample = 0;
        // On the index in chunk; holds its own reference to the encoded bytes.
        Digital::SampleSequence::Iterator mCursor;
    };

    // Positioned at `sample`; "Out of range" outside [first sample, end sample].
    Iterator(const Internals* reader, int64_t sample);

    // Onto sample 0 of the next chunk with samples, or onto the end when the current chunk ends the reader.
    void EnterNextChunk();
    // Onto the last sample of the previous chunk with samples.
    void EnterPreviousChunk();

    State mState;
};

} // namespace Tervan::Graph
