#include "sample_data/DigitalDataCollectionReader.h"

#include "sample_data/detail/DataCollectionReaderInternals.h"
#include "sample_data/detail/DigitalDataCollectionInternals.h"

#include <algorithm>
#include <utility>

namespace Tervan::Graph {

using Reader = DigitalDataCollection::Reader;
using Digital::BitState;
namespace Levels = Digital::BitState_impl;

DigitalDataCollection::Reader DigitalDataCollection::GetReader() const {
    auto [registration, configuration] = mInternals->RegisterReader();
    return Reader(std::make_unique<Reader::Internals>(Reader::Internals{std::move(registration), configuration}));
}

Reader::Reader(std::unique_ptr<Internals> internals) noexcept : mInternals(std::move(internals)) {}
Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

SampleInterval Reader::GetSampleInterval() const {
    return {mInternals->mRegistration.GetFirstSample(), mInternals->mRegistration.GetEndSample()};
}

TimeRange Reader::GetTimeInterval() const {
    Detail::RequireSampleRate(mInternals->mSamplingConfiguration);
    return mInternals->mSamplingConfiguration.SampleRangeToTimeRange(GetSampleInterval());
}

Reader::Iterator Reader::Begin() const {
    return Iterator(mInternals.get(), mInternals->mRegistration.GetFirstSample());
}

Reader::Iterator Reader::End() const {
    return Iterator(mInternals.get(), mInternals->mRegistration.GetEndSample());
}

Reader::Iterator Reader::IteratorAt(int64_t sample) const {
    return Iterator(mInternals.get(), sample);
}

SampleData<DigitalData> Reader::GetChunk(uint64_t chunkIndex) const {
    return mInternals->mRegistration[chunkIndex];
}

void Reader::VisitRuns(SampleInterval interval, const std::function<void(int64_t end, BitState level)>& visit) const {
    const auto& registration = mInternals->mRegistration;
    if (interval.mBegin > interval.mEnd || interval.mBegin < registration.GetFirstSample() ||
        interval.mEnd > registration.GetEndSample()) {
        Detail::ThrowOutOfRange();
    }
    if (interval.mBegin == interval.mEnd) {
        return;
    }
    int64_t sample = interval.mBegin;
    for (uint64_t chunkIndex = registration.FindChunkIndex(sample); sample < interval.mEnd; ++chunkIndex) {
        const auto& entry = registration[chunkIndex];
        const int64_t end = std::min(interval.mEnd, entry.mEndSample);
        if (sample >= end) {
            continue;
        }
        // The chunk's own cursor: each search skips a whole run, and nothing is copied per run.
        auto cursor = entry.mData->GetSampleSequence()->IteratorAt(static_cast<uint64_t>(sample - entry.mFirstSample));
        const auto localEnd = static_cast<uint64_t>(end - entry.mFirstSample);
        for (;;) {
            const BitState level = cursor.GetState();
            cursor.FindNextEdge(static_cast<uint32_t>(EdgeType::Either));
            const uint64_t edge = cursor.GetSampleNumber();
            if (edge >= localEnd) {
                visit(end, level);
                break;
            }
            visit(entry.mFirstSample + static_cast<int64_t>(edge), level);
        }
        sample = end;
    }
}

Reader::Iterator Reader::FindNextEdge(Iterator from, Iterator limit, EdgeType type) {
    auto& state = from.mState;
    const int64_t limitSample = limit.mState.mSampleNumber;
    if (state.mSampleNumber == limitSample) {
        return from;
    }
    if (state.mSampleNumber > limitSample) {
        return limit;
    }
    // From here on `from` lies below the limit, so below the end, and holds a cursor.
    const auto kind = static_cast<uint32_t>(type);
    const bool either = type == EdgeType::Either;
    const BitState wanted = type == EdgeType::LowToHigh ? Levels::High : Levels::Low;
    for (;;) {
        auto& cursor = state.mCursor;
        const uint64_t start = cursor.GetSampleNumber();
        const BitState startLevel = cursor.GetState();
        cursor.FindNextEdge(kind);
        const int64_t candidate = state.mSampleNumber + static_cast<int64_t>(cursor.GetSampleNumber() - start);
        if (candidate >= limitSample) {
            return limit;
        }
        state.mSampleNumber = candidate;
        state.mIndexInChunk = cursor.GetSampleNumber();
        if (!cursor.AtEnd()) {
            return from;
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
        from.EnterNextChunk();
        const BitState firstLevel = state.mCursor.GetState();
        if (firstLevel != lastLevel && (either || firstLevel == wanted)) {
            // A transition exactly at the chunk boundary.
            return from;
        }
    }
}

Reader::ReverseIterator Reader::FindPreviousEdge(ReverseIterator from, ReverseIterator limit, EdgeType type) {
    const int64_t limitSample = limit.base().mState.mSampleNumber;
    Iterator current = from.base();
    if (current.mState.mSampleNumber == limitSample) {
        return limit;
    }
    // Onto the sample `from` refers to; "Out of range" at the reverse end.
    --current;
    auto& state = current.mState;
    const auto kind = static_cast<uint32_t>(type);
    const bool either = type == EdgeType::Either;
    const BitState wanted = type == EdgeType::LowToHigh ? Levels::High : Levels::Low;
    for (;;) {
        auto& cursor = state.mCursor;
        const uint64_t start = cursor.GetSampleNumber();
        const bool found = cursor.FindPreviousEdge(kind);
        const int64_t candidate = state.mSampleNumber - static_cast<int64_t>(start - cursor.GetSampleNumber());
        state.mSampleNumber = candidate;
        state.mIndexInChunk = cursor.GetSampleNumber();
        if (found) {
            if (candidate < limitSample) {
                return limit;
            }
            break;
        }
        // The cursor stands on the chunk's first sample; the transition sought may lie between it and the sample
        // before, which the limit must still allow.
        if (candidate <= limitSample) {
            return limit;
        }
        const BitState chunkFirstLevel = cursor.GetState();
        current.EnterPreviousChunk();
        const BitState lastLevel = state.mCursor.GetState();
        if (lastLevel != chunkFirstLevel && (either || lastLevel == wanted)) {
            break;
        }
    }
    // The result's base stands on the first sample after the transition.
    ++current;
    return ReverseIterator(std::move(current));
}

} // namespace Tervan::Graph
