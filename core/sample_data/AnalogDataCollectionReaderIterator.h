#pragma once

#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollectionReader.h"

#include <compare>
#include <cstdint>

namespace Tervan::Graph {

// A position in an analog reader's samples [first sample, end sample]: a sample number and the chunk that holds it.
// A value type; copies move independently. Valid while its reader lives (moving the reader handle is fine). Chunks
// without samples are stepped over. Operations that fail leave the iterator unchanged, except after the collection is
// destroyed (the iterator is then no longer usable, but never reads freed memory).
//
// A default-constructed iterator belongs to no reader and must be assigned before use.
class AnalogDataCollection::Reader::Iterator {
public:
    Iterator() = default;

    // The current sample; "Out of range" at the end.
    int16_t operator*() const;
    // The sample at sample number + offset, without moving; "Out of range" outside [first sample, end sample).
    int16_t operator[](int64_t offset) const;

    // One sample forward; "Out of range" at the end.
    Iterator& operator++();
    // One sample back; "Out of range" at the first sample. From the end it reaches the last sample.
    Iterator& operator--();
    // Either way; "Out of range" beyond either end.
    Iterator& operator+=(int64_t count);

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

    // The first sample after this one strictly above (below) the level, or the end. Whole chunks and pyramid nodes
    // without a match are skipped. "Out of range" from the end.
    Iterator FindNextAbove(int16_t level) const;
    Iterator FindNextBelow(int16_t level) const;

private:
    friend class Reader;

    struct State {
        const Internals* mReader = nullptr;
        int64_t mSampleNumber = 0;
        // Below the end sample: the chunk holding the sample and the sample's index in it. At the end: index 0, count
        // 0, no chunk, and a chunk index past the last chunk with samples.
        uint64_t mChunkIndex = 0;
        uint64_t mIndexInChunk = 0;
        uint64_t mChunkSampleCount = 0;
        // Kept alive by the reader's registration.
        const AnalogData* mChunk = nullptr;
        // The reader's samples.
        int64_t mFirstSample = 0;
        int64_t mEndSample = 0;
    };

    // Positioned at `sample`; "Out of range" outside [first sample, end sample].
    Iterator(const Internals* reader, int64_t sample);

    template <typename Match>
    Iterator FindNext(Match match) const;
    // Onto sample 0 of the next chunk with samples, or onto the end when the current chunk ends the reader.
    void EnterNextChunk();
    void SetEnd(uint64_t chunkIndex);

    State mState;
};

// What FindNextEdge reports: how the search ended and where.
struct AnalogDataCollection::Reader::EdgeSearchResult {
    EdgeSearchStatus mStatus = EdgeSearchStatus::EndOfData;
    Iterator mPosition;
};

} // namespace Tervan::Graph
