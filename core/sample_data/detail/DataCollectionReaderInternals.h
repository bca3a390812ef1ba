#pragma once

#include "sample_data/SampleData.h"
#include "sample_data/SynchronousDataCollectionInternals.h"
#include "sample_data/detail/DataCollectionReaderBase.h"
#include "sample_data/detail/DataCollectionReaderPosition.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph::Detail {

// What a reader handle owns: its hold on the chunk table and the sampling configuration as it was when the reader was
// made. Iterators point at it, so it stays at one address while the handle moves.
template <typename T>
struct DataCollectionReaderInternals {
    using Table = SynchronousDataCollectionInternals<T>;
    using Registration = typename Table::ReaderRegistration;
    using Entry = SampleData<T>;

    // A registration for the chunks a collection shows now, with its sampling configuration of the same moment.
    template <typename CollectionInternals>
    static std::unique_ptr<DataCollectionReaderInternals> Register(const CollectionInternals& collection) {
        auto [registration, configuration] = collection.RegisterReader();
        return std::make_unique<DataCollectionReaderInternals>(
            DataCollectionReaderInternals{std::move(registration), configuration});
    }

    Registration mRegistration;
    SamplingConfiguration mSamplingConfiguration;
};

// Positions outside a reader's samples.
[[noreturn]] inline void ThrowOutOfRange() {
    throw std::range_error("Out of range");
}

// Time conversions of a reader made before any sampling configuration was set (rate 0) are refused rather than
// computed: every sample would sit at one time and every time at sample 0.
inline void RequireSampleRate(const SamplingConfiguration& configuration) {
    if (!(configuration.mSampleRate > 0.0)) {
        throw std::runtime_error("Reader has no sample rate to convert times with");
    }
}

// sample + offset, or "Out of range" when that leaves the 64-bit range.
inline int64_t OffsetSample(int64_t sample, int64_t offset) {
    int64_t result;
    if (__builtin_add_overflow(sample, offset, &result)) {
        ThrowOutOfRange();
    }
    return result;
}

template <typename T>
uint64_t ChunkSampleCount(const SampleData<T>& entry) {
    return static_cast<uint64_t>(entry.mEndSample - entry.mFirstSample);
}

// The first chunk at or after `chunkIndex` that holds samples, stepping over chunks without any. The caller knows
// that the registration holds a sample at or after that chunk; lookups throw as ReaderRegistration::operator[].
template <typename Registration>
auto NextChunkWithSamples(const Registration& registration, uint64_t chunkIndex) {
    for (;; ++chunkIndex) {
        const auto& entry = registration[chunkIndex];
        if (entry.mEndSample > entry.mFirstSample) {
            return std::pair{chunkIndex, &entry};
        }
    }
}

// The last chunk before `chunkIndex` that holds samples, as NextChunkWithSamples backwards.
template <typename Registration>
auto PreviousChunkWithSamples(const Registration& registration, uint64_t chunkIndex) {
    for (;;) {
        // Below the first chunk the index wraps and the lookup refuses it.
        const auto& entry = registration[--chunkIndex];
        if (entry.mEndSample > entry.mFirstSample) {
            return std::pair{chunkIndex, &entry};
        }
    }
}

// The samples [mBegin, mEnd) chunk by chunk: `visit(entry, first, end)` for each chunk that holds some of them, in
// order, with the absolute samples [first, end) it holds of them. An empty interval visits nothing; one that is
// reversed or not inside the registration's samples throws "Out of range" before anything is visited. A registration
// that holds no sample (a collection emptied by a discard has no place its samples lie at) takes any empty interval.
template <typename Registration, typename Visit>
void VisitChunkPieces(const Registration& registration, SampleInterval interval, Visit&& visit) {
    if (interval.mBegin == interval.mEnd && registration.GetFirstSample() == registration.GetEndSample()) {
        return;
    }
    if (interval.mBegin > interval.mEnd || interval.mBegin < registration.GetFirstSample() ||
        interval.mEnd > registration.GetEndSample()) {
        ThrowOutOfRange();
    }
    if (interval.mBegin == interval.mEnd) {
        return;
    }
    int64_t sample = interval.mBegin;
    for (uint64_t chunkIndex = registration.FindChunkIndex(sample); sample < interval.mEnd; ++chunkIndex) {
        const auto& entry = registration[chunkIndex];
        const int64_t end = std::min(interval.mEnd, entry.mEndSample);
        if (sample < end) {
            visit(entry, sample, end);
            sample = end;
        }
    }
}

// ---- DataCollectionReaderBase

template <typename T>
DataCollectionReaderBase<T>::DataCollectionReaderBase(std::unique_ptr<Internals> internals) noexcept
    : mInternals(std::move(internals)) {}

template <typename T>
DataCollectionReaderBase<T>::DataCollectionReaderBase(DataCollectionReaderBase&& other) noexcept = default;

template <typename T>
DataCollectionReaderBase<T>& DataCollectionReaderBase<T>::operator=(DataCollectionReaderBase&& other) noexcept =
    default;

template <typename T>
DataCollectionReaderBase<T>::~DataCollectionReaderBase() = default;

template <typename T>
SampleInterval DataCollectionReaderBase<T>::GetSampleInterval() const {
    return {mInternals->mRegistration.GetFirstSample(), mInternals->mRegistration.GetEndSample()};
}

template <typename T>
TimeRange DataCollectionReaderBase<T>::GetTimeInterval() const {
    RequireSampleRate(mInternals->mSamplingConfiguration);
    return mInternals->mSamplingConfiguration.SampleRangeToTimeRange(GetSampleInterval());
}

template <typename T>
SampleData<T> DataCollectionReaderBase<T>::GetChunk(uint64_t chunkIndex) const {
    return mInternals->mRegistration[chunkIndex];
}

// ---- DataCollectionReaderPosition

template <typename T, typename Cursor>
DataCollectionReaderPosition<T, Cursor>::DataCollectionReaderPosition(const Internals* reader, int64_t sample)
    : mReader(reader),
      mSampleNumber(sample),
      mFirstSample(reader->mRegistration.GetFirstSample()),
      mEndSample(reader->mRegistration.GetEndSample()) {
    const auto& registration = reader->mRegistration;
    if (sample < mFirstSample || sample > mEndSample) {
        ThrowOutOfRange();
    }
    if (sample == mEndSample) {
        mChunkIndex = registration.GetEndChunkIndex();
        return;
    }
    mChunkIndex = registration.FindChunkIndex(sample);
    const auto& entry = registration[mChunkIndex];
    mChunk = entry.mData.get();
    mChunkSampleCount = ChunkSampleCount(entry);
    mIndexInChunk = static_cast<uint64_t>(sample - entry.mFirstSample);
    mCursor.Enter(*mChunk, mIndexInChunk);
}

template <typename T, typename Cursor>
void DataCollectionReaderPosition<T, Cursor>::Next() {
    if (AtEnd()) {
        ThrowOutOfRange();
    }
    if (mIndexInChunk + 1 < mChunkSampleCount) {
        mCursor.Next();
        ++mSampleNumber;
        ++mIndexInChunk;
    } else {
        EnterNextChunk();
    }
}

template <typename T, typename Cursor>
void DataCollectionReaderPosition<T, Cursor>::Previous() {
    if (mSampleNumber == mFirstSample) {
        ThrowOutOfRange();
    }
    if (mIndexInChunk > 0) {
        mCursor.Previous();
        --mSampleNumber;
        --mIndexInChunk;
    } else {
        EnterPreviousChunk();
    }
}

template <typename T, typename Cursor>
void DataCollectionReaderPosition<T, Cursor>::MoveBy(int64_t count) {
    *this = DataCollectionReaderPosition(mReader, OffsetSample(mSampleNumber, count));
}

template <typename T, typename Cursor>
std::pair<const T*, uint64_t> DataCollectionReaderPosition<T, Cursor>::Locate(int64_t offset) const {
    const int64_t target = OffsetSample(mSampleNumber, offset);
    if (target < mFirstSample || target >= mEndSample) {
        ThrowOutOfRange();
    }
    if (mChunk != nullptr) {
        const int64_t chunkFirst = mSampleNumber - static_cast<int64_t>(mIndexInChunk);
        if (target >= chunkFirst && static_cast<uint64_t>(target - chunkFirst) < mChunkSampleCount) {
            return {mChunk, static_cast<uint64_t>(target - chunkFirst)};
        }
    }
    const auto& registration = mReader->mRegistration;
    const auto& entry = registration[registration.FindChunkIndex(target)];
    return {entry.mData.get(), static_cast<uint64_t>(target - entry.mFirstSample)};
}

template <typename T, typename Cursor>
void DataCollectionReaderPosition<T, Cursor>::EnterNextChunk() {
    const int64_t next = mSampleNumber - static_cast<int64_t>(mIndexInChunk) + static_cast<int64_t>(mChunkSampleCount);
    if (next == mEndSample) {
        mSampleNumber = next;
        mChunkIndex += 1;
        mIndexInChunk = 0;
        mChunkSampleCount = 0;
        mChunk = nullptr;
        mCursor = Cursor();
        return;
    }
    const auto [index, entry] = NextChunkWithSamples(mReader->mRegistration, mChunkIndex + 1);
    // The cursor changes only when it could be put on the chunk.
    mCursor.Enter(*entry->mData, 0);
    mSampleNumber = next;
    mChunkIndex = index;
    mIndexInChunk = 0;
    mChunkSampleCount = ChunkSampleCount(*entry);
    mChunk = entry->mData.get();
}

template <typename T, typename Cursor>
void DataCollectionReaderPosition<T, Cursor>::EnterPreviousChunk() {
    const auto [index, entry] = PreviousChunkWithSamples(mReader->mRegistration, mChunkIndex);
    const uint64_t count = ChunkSampleCount(*entry);
    mCursor.Enter(*entry->mData, count - 1);
    mSampleNumber = entry->mEndSample - 1;
    mChunkIndex = index;
    mIndexInChunk = count - 1;
    mChunkSampleCount = count;
    mChunk = entry->mData.get();
}

} // namespace Tervan::Graph::Detail
