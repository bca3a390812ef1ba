#pragma once

#include <cstdint>
#include <utility>

namespace Tervan::Graph::Detail {

template <typename T>
struct DataCollectionReaderInternals;

// The cursor of chunks that are read by sample index (analog ones): there is nothing to follow.
struct NoChunkCursor {
    void Enter(const auto& /*chunk*/, uint64_t /*index*/) {}
    void Next() {}
    void Previous() {}
};

// A position in a reader's samples [first sample, end sample], as the analog and the digital reader iterators hold it:
// a sample number, the chunk that holds it, the sample's index in that chunk, and a `Cursor` that follows the sample
// inside the chunk's own data: Enter(chunk, index) puts it on a sample of a chunk (or throws, unchanged), Next() and
// Previous() step it within the chunk.
//
// Below the end sample the chunk is one with samples. At the end: index 0, count 0, no chunk, a default cursor, and a
// chunk index past the last chunk with samples, so that stepping back finds it. Chunks without samples are stepped
// over. Every step looks up what it needs before it changes anything, so a failure leaves the position as it was.
//
// The steps are defined beside the reader's internals, in DataCollectionReaderInternals.h.
template <typename T, typename Cursor>
struct DataCollectionReaderPosition {
    using Internals = DataCollectionReaderInternals<T>;

    DataCollectionReaderPosition() = default;
    // At `sample`; "Out of range" outside [first sample, end sample].
    DataCollectionReaderPosition(const Internals* reader, int64_t sample);

    bool AtEnd() const noexcept { return mSampleNumber == mEndSample; }

    // One sample forward; "Out of range" at the end.
    void Next();
    // One sample back; "Out of range" at the first sample. From the end it reaches the last sample.
    void Previous();
    // `count` samples either way, positioned anew; "Out of range" beyond either end.
    void MoveBy(int64_t count);
    // The chunk holding the sample at sample number + offset and the sample's index in it, without moving; "Out of
    // range" outside [first sample, end sample).
    std::pair<const T*, uint64_t> Locate(int64_t offset) const;
    // Onto sample 0 of the next chunk with samples, or onto the end when the current chunk ends the reader.
    void EnterNextChunk();
    // Onto the last sample of the previous chunk with samples.
    void EnterPreviousChunk();

    const Internals* mReader = nullptr;
    int64_t mSampleNumber = 0;
    uint64_t mChunkIndex = 0;
    uint64_t mIndexInChunk = 0;
    uint64_t mChunkSampleCount = 0;
    // Kept alive by the reader's registration.
    const T* mChunk = nullptr;
    // The reader's samples.
    int64_t mFirstSample = 0;
    int64_t mEndSample = 0;
    [[no_unique_address]] Cursor mCursor;
};

} // namespace Tervan::Graph::Detail
