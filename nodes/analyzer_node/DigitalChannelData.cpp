#include "analyzer_node/DigitalChannelData.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

namespace Tervan::Graph {

namespace {

using Reader = DigitalDataCollection::Reader;

U32 SaturateToU32(uint64_t count) {
    return static_cast<U32>(std::min<uint64_t>(count, std::numeric_limits<U32>::max()));
}

::BitState LevelOf(Digital::BitState level) {
    return level == Digital::BitState::High ? ::BitState::High : ::BitState::Low;
}

} // namespace

DigitalChannelData::DigitalChannelData(std::shared_ptr<const DigitalStoreApi> store)
    : mStore(std::move(store)), mReader(mStore->GetReader()) {
    const SampleInterval interval = mReader.GetSampleInterval();
    mEnd = mReader.End();
    mWalker = mReader.IteratorAt(interval.mBegin);
    mWindow.mChanges = &mReader.GetChangeCount();
    mWindow.mChangesSeen = mReader.GetChangesSeen();
    mWindow.mPosition = interval.mBegin;
    mWindow.mNextEdge = mEdges.data();
    mWindow.mEdgesEnd = mEdges.data();
    mWindow.mEndSample = interval.mEnd;
    mWindow.mMovedWithEnd = interval.mEnd;
    if (interval.mBegin < interval.mEnd) {
        mWindow.mLevel = LevelOf(*mWalker);
    }
}

DigitalChannelData::~DigitalChannelData() = default;

U32 DigitalChannelData::Advance(U32 samples) {
    U32 crossed;
    if (mWindow.TryAdvanceTo(static_cast<U64>(mWindow.mPosition) + samples, crossed)) [[likely]] {
        return crossed;
    }
    return SaturateToU32(AdvanceBy(samples));
}

uint64_t DigitalChannelData::AdvanceBy(uint64_t samples) {
    Refresh();
    const int64_t position = mWindow.mPosition;
    const int64_t endSample = mWindow.mEndSample;
    if (position >= endSample) {
        return 0;
    }
    const int64_t target =
        samples >= static_cast<uint64_t>(endSample - position) ? endSample : position + static_cast<int64_t>(samples);
    uint64_t count = 0;
    for (;;) {
        const int64_t* next = mWindow.mNextEdge;
        while (next != mWindow.mEdgesEnd && *next <= target) {
            ++next;
        }
        count += static_cast<uint64_t>(next - mWindow.mNextEdge);
        mWindow.mNextEdge = next;
        if (next != mWindow.mEdgesEnd || !FindMoreEdges()) {
            break;
        }
    }
    // The level changes at every transition; those still pending lie after the target.
    if ((count & 1U) != 0) {
        mWindow.mLevel = ToggleBitState(mWindow.mLevel);
    }
    mWindow.mPosition = target;
    mWindow.mMovedWithEnd = endSample;
    return count;
}

U32 DigitalChannelData::AdvanceToAbsPosition(U64 sample) {
    const auto position = static_cast<U64>(mWindow.mPosition);
    if (sample <= position) {
        return 0;
    }
    U32 crossed;
    if (mWindow.TryAdvanceTo(sample, crossed)) {
        return crossed;
    }
    return SaturateToU32(AdvanceBy(sample - position));
}

void DigitalChannelData::AdvanceToNextEdge() {
    if (mWindow.TryAdvanceToNextEdge()) [[likely]] {
        return;
    }
    Refresh();
    if (mWindow.mPosition >= mWindow.mEndSample) {
        return;
    }
    if (HasNextEdge()) {
        CrossNextEdge();
    } else {
        mWindow.mPosition = mWindow.mEndSample;
    }
    mWindow.mMovedWithEnd = mWindow.mEndSample;
}

bool DigitalChannelData::DoMoreTransitionsExistInCurrentData() {
    Refresh();
    return HasNextEdge();
}

::BitState DigitalChannelData::GetBitState() {
    ::BitState level;
    if (mWindow.TryGetBitState(level)) [[likely]] {
        return level;
    }
    // At or past the end the last move saw, the level is read with a fresh reader, which is kept, rather than reported
    // Low as the kept reader shows it: a channel made before its store held data would read Low at a position the
    // store now holds High, and a decoder checking its idle level first would start wrong. Low stays only past the end
    // of all stored data.
    Refresh();
    if (mWindow.mPosition >= mWindow.mEndSample) {
        return ::BitState::Low;
    }
    mWindow.mMovedWithEnd = mWindow.mEndSample;
    return mWindow.mLevel;
}

U64 DigitalChannelData::GetMinimumPulseWidthSoFar() {
    return 0;
}

U64 DigitalChannelData::GetSampleNumber() {
    return static_cast<U64>(mWindow.mPosition);
}

U64 DigitalChannelData::GetSampleOfNextEdge() {
    U64 next;
    if (mWindow.TryGetSampleOfNextEdge(next)) [[likely]] {
        return next;
    }
    Refresh();
    return static_cast<U64>(HasNextEdge() ? *mWindow.mNextEdge : mWindow.mEndSample);
}

void DigitalChannelData::TrackMinimumPulseWidth() {}

bool DigitalChannelData::WouldAdvancingCauseTransition(U32 samples) {
    return static_cast<U64>(mWindow.mPosition) + samples >= GetSampleOfNextEdge();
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
    const uint32_t count = mWalker.FindNextEdges(mEnd, std::span(mEdges).first<kEdgeBatch>());
    mEdges[count] = 0;
    mWindow.mNextEdge = mEdges.data();
    mWindow.mEdgesEnd = mEdges.data() + count;
    // A short batch means the walker reached the end.
    mWalkedToEnd = count < kEdgeBatch;
    return count > 0;
}

void DigitalChannelData::TakeNewReader() {
    Reader fresh = mStore->GetReader();
    const SampleInterval seen = mReader.GetSampleInterval();
    if (seen.mBegin == seen.mEnd) {
        // Nothing was stored when the channel began, or when it last looked (its store cleared): it starts at the
        // oldest sample stored since, wherever the store's time line put it.
        mWindow.mPosition = std::max(mWindow.mPosition, fresh.GetSampleInterval().mBegin);
    }
    const int64_t position = mWindow.mPosition;
    // "Out of range" when the store has discarded the position meanwhile; nothing has changed yet.
    Reader::Iterator at = fresh.IteratorAt(position);
    const int64_t endSample = fresh.GetSampleInterval().mEnd;
    const ::BitState level = position < endSample ? LevelOf(*at) : ::BitState::Low;
    int64_t walked = mWalker.GetSampleNumber();
    if (seen.mBegin == seen.mEnd) {
        walked = position;
    } else if (mWalkedToEnd) {
        // No transition lay between the last one found (or the position) and the held reader's last sample: the walk
        // goes on from that sample, so that one right at the old end is still found.
        const int64_t lastFound = mWindow.mNextEdge != mWindow.mEdgesEnd ? mWindow.mEdgesEnd[-1] : position;
        walked = std::max(lastFound, mWindow.mEndSample - 1);
    }
    Reader::Iterator walker = walked == position ? std::move(at) : fresh.IteratorAt(walked);
    Reader::Iterator end = fresh.End();
    // The iterators go before the reader they belong to; moving the reader handle keeps them valid.
    mWalker = std::move(walker);
    mEnd = std::move(end);
    mReader = std::move(fresh);
    mWindow.mChanges = &mReader.GetChangeCount();
    mWindow.mChangesSeen = mReader.GetChangesSeen();
    mWindow.mEndSample = endSample;
    mWindow.mLevel = level;
    mWalkedToEnd = false;
}

} // namespace Tervan::Graph
