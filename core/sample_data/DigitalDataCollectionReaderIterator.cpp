#include "sample_data/DigitalDataCollectionReaderIterator.h"

#include "sample_data/detail/DataCollectionReaderInternals.h"

#include <cstdint>
#include <utility>

namespace Tervan::Graph {

using Iterator = DigitalDataCollection::Reader::Iterator;
using Digital::BitState;

// The position's steps, for the iterator's inline operators everywhere.
template struct Detail::DataCollectionReaderPosition<DigitalData, Detail::DigitalChunkCursor>;

Iterator::Iterator(const Internals* reader, int64_t sample) : DataCollectionReaderIteratorBase(State(reader, sample)) {}

BitState Iterator::operator*() const {
    if (mState.AtEnd()) {
        Detail::ThrowOutOfRange();
    }
    return mState.mCursor.GetState();
}

BitState Iterator::operator[](int64_t offset) const {
    if (offset == 0) {
        return **this;
    }
    const auto [chunk, index] = mState.Locate(offset);
    return chunk->GetBitState(index);
}

Iterator& Iterator::operator-=(int64_t count) {
    int64_t target;
    if (__builtin_sub_overflow(mState.mSampleNumber, count, &target)) {
        Detail::ThrowOutOfRange();
    }
    *this = Iterator(mState.mReader, target);
    return *this;
}

Iterator Iterator::operator+(int64_t count) const {
    return Iterator(mState.mReader, Detail::OffsetSample(mState.mSampleNumber, count));
}

Iterator Iterator::operator-(int64_t count) const {
    Iterator moved = *this;
    moved -= count;
    return moved;
}

GraphTime Iterator::GetTime() const {
    const auto& configuration = mState.mReader->mSamplingConfiguration;
    Detail::RequireSampleRate(configuration);
    return configuration.SampleToTime(mState.mSampleNumber);
}

// Beside SearchNextEdge, which it is made of, so that the two compile together.
Iterator DigitalDataCollection::Reader::FindNextEdge(Iterator from, Iterator limit, EdgeType type) {
    const int64_t limitSample = limit.mState.mSampleNumber;
    if (from.mState.mSampleNumber == limitSample) {
        return from;
    }
    if (from.mState.mSampleNumber < limitSample && from.SearchNextEdge(limitSample, type)) {
        return from;
    }
    return limit;
}

bool Iterator::SearchNextEdge(int64_t limitSample, EdgeType type) {
    const bool either = type == EdgeType::Either;
    const BitState wanted = type == EdgeType::LowToHigh ? Digital::BitState_impl::High : Digital::BitState_impl::Low;
    auto& cursor = mState.mCursor;
    for (;;) {
        // Inside the chunk the cursor skips whole runs.
        const BitState startLevel = cursor.GetState();
        cursor.FindNextEdge(static_cast<uint32_t>(type));
        const uint64_t index = cursor.GetSampleNumber();
        mState.mSampleNumber += static_cast<int64_t>(index - mState.mIndexInChunk);
        mState.mIndexInChunk = index;
        if (mState.mSampleNumber >= limitSample) {
            return false;
        }
        if (!cursor.AtEnd()) {
            return true;
        }
        // No such sample in the rest of the chunk. Its last level is the starting one unless the search had to leave
        // a wanted starting level first, which it may have done without coming back; then the cursor steps back from
        // the chunk's end onto its last sample (through the seek index of the sequence it already holds).
        BitState lastLevel = startLevel;
        if (!either && startLevel == wanted) {
            --cursor;
            lastLevel = cursor.GetState();
        }
        // The chunk ends below the limit, so samples follow.
        mState.EnterNextChunk();
        const BitState firstLevel = cursor.GetState();
        if (firstLevel != lastLevel && (either || firstLevel == wanted)) {
            // A transition exactly at the chunk boundary.
            return true;
        }
    }
}

} // namespace Tervan::Graph
