#include "sample_data/DigitalDataCollectionReaderIterator.h"

#include "sample_data/detail/DataCollectionReaderInternals.h"

#include <algorithm>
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

bool Iterator::FindNextEdge(const Iterator& limit, EdgeType type) {
    const int64_t limitSample = limit.mState.mSampleNumber;
    if (mState.mSampleNumber < limitSample) {
        if (SearchNextEdge(limitSample, type)) {
            return true;
        }
        *this = limit;
    } else if (mState.mSampleNumber > limitSample) {
        *this = limit;
    }
    return false;
}

uint32_t Iterator::FindNextEdges(const Iterator& limit, std::span<int64_t> samples) {
    const int64_t limitSample = limit.mState.mSampleNumber;
    const auto capacity = static_cast<uint32_t>(std::min<size_t>(samples.size(), UINT32_MAX));
    uint32_t count = 0;
    while (count < capacity) {
        if (mState.mSampleNumber < limitSample) {
            // Run after run inside the chunk, without a step through the iterator for each.
            auto& cursor = mState.mCursor;
            const int64_t chunkFirst = mState.mSampleNumber - static_cast<int64_t>(mState.mIndexInChunk);
            const uint32_t found = cursor.NextRunChanges(chunkFirst, limitSample, &samples[count], capacity - count);
            mState.mIndexInChunk = cursor.GetSampleNumber();
            mState.mSampleNumber = chunkFirst + static_cast<int64_t>(mState.mIndexInChunk);
            count += found;
            if (mState.mSampleNumber >= limitSample) {
                *this = limit;
                return count;
            }
            if (found > 0) {
                continue;
            }
        }
        // Any other step: into a packed element, across a chunk boundary, or to the limit.
        if (!FindNextEdge(limit, EdgeType::Either)) {
            return count;
        }
        samples[count++] = mState.mSampleNumber;
    }
    return count;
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
