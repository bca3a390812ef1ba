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

Iterator::Iterator(const Internals* reader, int64_t sample) {
    const auto& registration = reader->mRegistration;
    State state;
    state.mReader = reader;
    state.mSampleNumber = sample;
    state.mFirstSample = registration.GetFirstSample();
    state.mEndSample = registration.GetEndSample();
    if (sample < state.mFirstSample || sample > state.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    if (sample == state.mEndSample) {
        // Past every chunk of the snapshot; stepping back finds the last one with samples.
        state.mChunkIndex = registration.GetEndChunkIndex();
    } else {
        state.mChunkIndex = registration.FindChunkIndex(sample);
        const auto& entry = registration[state.mChunkIndex];
        state.mChunk = entry.mData.get();
        state.mChunkSampleCount = Detail::ChunkSampleCount(entry);
        state.mIndexInChunk = static_cast<uint64_t>(sample - entry.mFirstSample);
    }
    mState = state;
}

int16_t Iterator::operator*() const {
    if (mState.mSampleNumber == mState.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    return mState.mChunk->GetSample(mState.mIndexInChunk);
}

int16_t Iterator::operator[](int64_t offset) const {
    const int64_t target = Detail::OffsetSample(mState.mSampleNumber, offset);
    if (target < mState.mFirstSample || target >= mState.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    if (mState.mChunk != nullptr) {
        const int64_t chunkFirst = mState.mSampleNumber - static_cast<int64_t>(mState.mIndexInChunk);
        if (target >= chunkFirst && static_cast<uint64_t>(target - chunkFirst) < mState.mChunkSampleCount) {
            return mState.mChunk->GetSample(static_cast<uint64_t>(target - chunkFirst));
        }
    }
    const auto& registration = mState.mReader->mRegistration;
    const auto& entry = registration[registration.FindChunkIndex(target)];
    return entry.mData->GetSample(static_cast<uint64_t>(target - entry.mFirstSample));
}

void Iterator::SetEnd(uint64_t chunkIndex) {
    mState.mSampleNumber = mState.mEndSample;
    mState.mChunkIndex = chunkIndex;
    mState.mIndexInChunk = 0;
    mState.mChunkSampleCount = 0;
    mState.mChunk = nullptr;
}

void Iterator::EnterNextChunk() {
    const int64_t next = mState.mSampleNumber - static_cast<int64_t>(mState.mIndexInChunk) +
                         static_cast<int64_t>(mState.mChunkSampleCount);
    if (next == mState.mEndSample) {
        SetEnd(mState.mChunkIndex + 1);
        return;
    }
    // Looked up before anything changes, so that a failed lookup leaves the iterator as it was.
    const auto [index, entry] = Detail::NextChunkWithSamples(mState.mReader->mRegistration, mState.mChunkIndex + 1);
    mState.mSampleNumber = next;
    mState.mChunkIndex = index;
    mState.mIndexInChunk = 0;
    mState.mChunkSampleCount = Detail::ChunkSampleCount(*entry);
    mState.mChunk = entry->mData.get();
}

Iterator& Iterator::operator++() {
    if (mState.mSampleNumber == mState.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    if (mState.mIndexInChunk + 1 < mState.mChunkSampleCount) {
        ++mState.mSampleNumber;
        ++mState.mIndexInChunk;
    } else {
        EnterNextChunk();
    }
    return *this;
}

Iterator& Iterator::operator--() {
    if (mState.mSampleNumber == mState.mFirstSample) {
        Detail::ThrowOutOfRange();
    }
    if (mState.mIndexInChunk > 0) {
        --mState.mSampleNumber;
        --mState.mIndexInChunk;
        return *this;
    }
    const auto [index, entry] = Detail::PreviousChunkWithSamples(mState.mReader->mRegistration, mState.mChunkIndex);
    mState.mChunkIndex = index;
    mState.mChunkSampleCount = Detail::ChunkSampleCount(*entry);
    mState.mIndexInChunk = mState.mChunkSampleCount - 1;
    mState.mChunk = entry->mData.get();
    --mState.mSampleNumber;
    return *this;
}

Iterator& Iterator::operator+=(int64_t count) {
    *this = Iterator(mState.mReader, Detail::OffsetSample(mState.mSampleNumber, count));
    return *this;
}

template <typename Match>
Iterator Iterator::FindNext(Match match) const {
    Iterator found = *this;
    ++found;
    while (found.mState.mSampleNumber != found.mState.mEndSample) {
        State& state = found.mState;
        const int64_t index = match.Find(*state.mChunk, state.mIndexInChunk);
        if (index != AnalogData::kNoMatch) {
            state.mSampleNumber += index - static_cast<int64_t>(state.mIndexInChunk);
            state.mIndexInChunk = static_cast<uint64_t>(index);
            break;
        }
        found.EnterNextChunk();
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
