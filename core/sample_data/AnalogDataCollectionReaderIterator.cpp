/*
 * Reads samples through an analog iterator and searches forward for the next one above or below a
 * level. Reads use the chunk held in the position state, or one the state locates for an offset.
 * Both searches share one template loop, driven by a small match object that asks a chunk for its
 * first hit.
 */
#include "sample_data/AnalogDataCollectionReaderIterator.h"

#include "sample_data/detail/DataCollectionReaderInternals.h"

namespace Tervan::Graph {

namespace {

struct AboveLevel {
    int16_t mLevel;
    int64_t Find(const AnalogData& chunk, uint64_t start) const {
        return chunk.FindFirstAbove(static_cast<uint32_t>(start), mLevel);
    }
};

struct BelowLevel {
    int16_t mLevel;
    int64_t Find(const AnalogData& chunk, uint64_t start) const {
        return chunk.FindFirstBelow(static_cast<uint32_t>(start), mLevel);
    }
};

} // namespace

using Iterator = AnalogDataCollection::Reader::Iterator;

// The position's steps, for the iterator's inline operators everywhere.
template struct Detail::DataCollectionReaderPosition<AnalogData, Detail::NoChunkCursor>;

Iterator::Iterator(const Internals* reader, int64_t sample) : DataCollectionReaderIteratorBase(State(reader, sample)) {}

int16_t Iterator::operator*() const {
    if (mState.AtEnd()) {
        Detail::ThrowOutOfRange();
    }
    return mState.mChunk->GetSample(mState.mIndexInChunk);
}

int16_t Iterator::operator[](int64_t offset) const {
    const auto [chunk, index] = mState.Locate(offset);
    return chunk->GetSample(index);
}

template <typename Match>
Iterator Iterator::FindNext(Match match) const {
    // The search moves a copy, so a throw on the way leaves this iterator as it was.
    Iterator found = *this;
    ++found;
    while (!found.mState.AtEnd()) {
        State& state = found.mState;
        const int64_t index = match.Find(*state.mChunk, state.mIndexInChunk);
        if (index != AnalogData::kNoMatch) {
            // From sample 1005 at chunk index 5, a hit at index 12 gives sample 1012. The sum
            // needs the old index, so that is overwritten only afterwards.
            state.mSampleNumber += index - static_cast<int64_t>(state.mIndexInChunk);
            state.mIndexInChunk = static_cast<uint64_t>(index);
            break;
        }
        state.EnterNextChunk();
    }
    return found;
}

Iterator Iterator::FindNextAbove(int16_t level) const {
    return FindNext(AboveLevel{level});
}

Iterator Iterator::FindNextBelow(int16_t level) const {
    return FindNext(BelowLevel{level});
}

} // namespace Tervan::Graph
