#include "sample_data/DigitalDataCollectionReaderIterator.h"

#include "sample_data/detail/DataCollectionReaderInternals.h"

#include <utility>

namespace Tervan::Graph {

using Iterator = DigitalDataCollection::Reader::Iterator;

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
        state.mCursor = state.mChunk->GetSampleSequence()->IteratorAt(state.mIndexInChunk);
    }
    mState = std::move(state);
}

Digital::BitState Iterator::operator*() const {
    if (mState.mSampleNumber == mState.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    return mState.mCursor.GetState();
}

Digital::BitState Iterator::operator[](int64_t offset) const {
    if (offset == 0) {
        return **this;
    }
    const int64_t target = Detail::OffsetSample(mState.mSampleNumber, offset);
    if (target < mState.mFirstSample || target >= mState.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    const auto& registration = mState.mReader->mRegistration;
    const auto& entry = registration[registration.FindChunkIndex(target)];
    return entry.mData->GetBitState(static_cast<uint64_t>(target - entry.mFirstSample));
}

void Iterator::EnterNextChunk() {
    const int64_t next = mState.mSampleNumber - static_cast<int64_t>(mState.mIndexInChunk) +
                         static_cast<int64_t>(mState.mChunkSampleCount);
    if (next == mState.mEndSample) {
        mState.mSampleNumber = next;
        mState.mChunkIndex += 1;
        mState.mIndexInChunk = 0;
        mState.mChunkSampleCount = 0;
        mState.mChunk = nullptr;
        mState.mCursor = {};
        return;
    }
    // Everything that can fail comes first, so that a failure leaves the iterator as it was.
    const auto [index, entry] = Detail::NextChunkWithSamples(mState.mReader->mRegistration, mState.mChunkIndex + 1);
    auto cursor = entry->mData->GetSampleSequence()->IteratorAt(0);
    mState.mSampleNumber = next;
    mState.mChunkIndex = index;
    mState.mIndexInChunk = 0;
    mState.mChunkSampleCount = Detail::ChunkSampleCount(*entry);
    mState.mChunk = entry->mData.get();
    mState.mCursor = std::move(cursor);
}

void Iterator::EnterPreviousChunk() {
    const auto [index, entry] = Detail::PreviousChunkWithSamples(mState.mReader->mRegistration, mState.mChunkIndex);
    const uint64_t count = Detail::ChunkSampleCount(*entry);
    auto cursor = entry->mData->GetSampleSequence()->IteratorAt(count - 1);
    mState.mSampleNumber = entry->mEndSample - 1;
    mState.mChunkIndex = index;
    mState.mIndexInChunk = count - 1;
    mState.mChunkSampleCount = count;
    mState.mChunk = entry->mData.get();
    mState.mCursor = std::move(cursor);
}

Iterator& Iterator::operator++() {
    if (mState.mSampleNumber == mState.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    if (mState.mIndexInChunk + 1 < mState.mChunkSampleCount) {
        ++mState.mSampleNumber;
        ++mState.mIndexInChunk;
        ++mState.mCursor;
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
        // Inside an element this is a plain step; across one the cursor seeks through the chunk's index.
        --mState.mCursor;
        --mState.mSampleNumber;
        --mState.mIndexInChunk;
    } else {
        EnterPreviousChunk();
    }
    return *this;
}

Iterator& Iterator::operator+=(int64_t count) {
    *this = Iterator(mState.mReader, Detail::OffsetSample(mState.mSampleNumber, count));
    return *this;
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

} // namespace Tervan::Graph
