#include "analyzer_node/DigitalChannelData.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace Tervan::Graph {

namespace {

using Reader = DigitalDataCollection::Reader;

U32 SaturateToU32(uint64_t count) {
    return static_cast<U32>(std::min<uint64_t>(count, std::numeric_limits<U32>::max()));
}

::BitState Opposite(::BitState level) {
    return level == ::BitState::High ? ::BitState::Low : ::BitState::High;
}

::BitState LevelOf(Digital::BitState level) {
    return level == Digital::BitState::High ? ::BitState::High : ::BitState::Low;
}

} // namespace

DigitalChannelData::DigitalChannelData(std::shared_ptr<const DigitalStoreApi> store)
    : mStore(std::move(store)), mReader(mStore->GetReader()) {
    const SampleInterval interval = mReader.GetSampleInterval();
    mEnd = mReader.End();
    mEndSample = interval.mEnd;
    mPosition = interval.mBegin;
    mWalker = mReader.IteratorAt(mPosition);
    if (mPosition < mEndSample) {
        mLevel = LevelOf(*mWalker);
    }
    mMovedWithEnd = mEndSample;
}

DigitalChannelData::~DigitalChannelData() = default;

U32 DigitalChannelData::Advance(U32 samples) {
    // The common move: no further than the transition after the next one, both already found ahead, so before the end.
    if (mReader.IsCurrent() && mNextEdge + 1 < mEdgeCount) [[likely]] {
        const int64_t target = mPosition + static_cast<int64_t>(samples);
        if (target < mEdges[mNextEdge + 1]) {
            mPosition = target;
            mMovedWithEnd = mEndSample;
            if (target < mEdges[mNextEdge]) {
                return 0;
            }
            ++mNextEdge;
            mLevel = Opposite(mLevel);
            return 1;
        }
    }
    return SaturateToU32(AdvanceBy(samples));
}

uint64_t DigitalChannelData::AdvanceBy(uint64_t samples) {
    Refresh();
    if (mPosition >= mEndSample) {
        return 0;
    }
    const int64_t target = samples >= static_cast<uint64_t>(mEndSample - mPosition)
                               ? mEndSample
                               : mPosition + static_cast<int64_t>(samples);
    uint64_t count = 0;
    for (;;) {
        uint32_t next = mNextEdge;
        while (next < mEdgeCount && mEdges[next] <= target) {
            ++next;
        }
        count += next - mNextEdge;
        mNextEdge = next;
        if (next < mEdgeCount || !FindMoreEdges()) {
            break;
        }
    }
    // The level changes at every transition; those still pending lie after the target.
    if ((count & 1U) != 0) {
        mLevel = Opposite(mLevel);
    }
    mPosition = target;
    mMovedWithEnd = mEndSample;
    return count;
}

U32 DigitalChannelData::AdvanceToAbsPosition(U64 sample) {
    if (sample <= static_cast<U64>(mPosition)) {
        return 0;
    }
    return SaturateToU32(AdvanceBy(sample - static_cast<U64>(mPosition)));
}

void DigitalChannelData::AdvanceToNextEdge() {
    // The common move: onto a transition already found ahead, so before the end.
    if (mReader.IsCurrent() && mNextEdge < mEdgeCount) [[likely]] {
        CrossNextEdge();
        mMovedWithEnd = mEndSample;
        return;
    }
    Refresh();
    if (mPosition >= mEndSample) {
        return;
    }
    if (HasNextEdge()) {
        CrossNextEdge();
    } else {
        mPosition = mEndSample;
    }
    mMovedWithEnd = mEndSample;
}

bool DigitalChannelData::DoMoreTransitionsExistInCurrentData() {
    Refresh();
    return HasNextEdge();
}

::BitState DigitalChannelData::GetBitState() {
    return mPosition < mMovedWithEnd ? mLevel : ::BitState::Low;
}

U64 DigitalChannelData::GetMinimumPulseWidthSoFar() {
    return 0;
}

U64 DigitalChannelData::GetSampleNumber() {
    return static_cast<U64>(mPosition);
}

U64 DigitalChannelData::GetSampleOfNextEdge() {
    Refresh();
    return static_cast<U64>(HasNextEdge() ? mEdges[mNextEdge] : mEndSample);
}

void DigitalChannelData::TrackMinimumPulseWidth() {}

bool DigitalChannelData::WouldAdvancingCauseTransition(U32 samples) {
    return static_cast<U64>(mPosition) + samples >= GetSampleOfNextEdge();
}

bool DigitalChannelData::WouldAdvancingToAbsPositionCauseTransition(U64 sample) {
    return sample >= GetSampleOfNextEdge();
}

SampleTimeBase DigitalChannelData::GetTimeBase() const {
    return SampleTimeBase(mStore->GetSamplingConfiguration());
}

int64_t DigitalChannelData::TimeToSample(const GraphTime& time) const {
    return GetTimeBase().TimeToSample(time);
}

GraphTime DigitalChannelData::SampleToTime(int64_t sample) const {
    return GetTimeBase().SampleToTime(sample);
}

std::pair<int64_t, int64_t> DigitalChannelData::TimeRangeToSamples(const GraphTime& begin, const GraphTime& end) const {
    const SampleTimeBase base = GetTimeBase();
    return {base.TimeToSample(begin), base.TimeToSample(end)};
}

TimeRange DigitalChannelData::SamplesToTimeRange(int64_t first, int64_t last) const {
    const SampleTimeBase base = GetTimeBase();
    return TimeRange{base.SampleToTime(first), base.SampleToTime(last)};
}

bool DigitalChannelData::FindMoreEdges() {
    if (mWalkedToEnd) {
        return false;
    }
    mNextEdge = 0;
    mEdgeCount = mWalker.FindNextEdges(mEnd, mEdges);
    // A short batch means the walker reached the end.
    mWalkedToEnd = mEdgeCount < kEdgeBatch;
    return mEdgeCount > 0;
}

void DigitalChannelData::TakeNewReader() {
    Reader fresh = mStore->GetReader();
    // "Out of range" when the store has discarded the position meanwhile; nothing has changed yet.
    Reader::Iterator at = fresh.IteratorAt(mPosition);
    const int64_t endSample = fresh.GetSampleInterval().mEnd;
    const ::BitState level = mPosition < endSample ? LevelOf(*at) : ::BitState::Low;
    int64_t walked = mWalker.GetSampleNumber();
    if (mWalkedToEnd) {
        // No transition lay between the last one found (or the position) and the held reader's last sample: the walk
        // goes on from that sample, so that one right at the old end is still found.
        const int64_t lastFound = mNextEdge < mEdgeCount ? mEdges[mEdgeCount - 1] : mPosition;
        walked = std::max(lastFound, mEndSample - 1);
    }
    Reader::Iterator walker = walked == mPosition ? std::move(at) : fresh.IteratorAt(walked);
    Reader::Iterator end = fresh.End();
    // The iterators go before the reader they belong to; moving the reader handle keeps them valid.
    mWalker = std::move(walker);
    mEnd = std::move(end);
    mReader = std::move(fresh);
    mEndSample = endSample;
    mLevel = level;
    mWalkedToEnd = false;
}

} // namespace Tervan::Graph
