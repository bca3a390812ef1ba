#include "analyzer_node/DigitalChannelData.h"

#include <algorithm>
#include <limits>

namespace Tervan::Graph {

namespace {

using Reader = DigitalDataCollection::Reader;
using EdgeType = DigitalDataCollection::EdgeType;

// Short moves step sample by sample; longer ones seek through the chunk table.
constexpr int64_t kLongestStep = 64;

Reader::Iterator MoveForward(const Reader& reader, const Reader::Iterator& from, int64_t target) {
    if (target - from.GetSampleNumber() > kLongestStep) {
        return reader.IteratorAt(target);
    }
    Reader::Iterator moved = from;
    while (moved.GetSampleNumber() < target) {
        ++moved;
    }
    return moved;
}

// The transitions s with from < s < limit.
uint64_t CountEdges(Reader::Iterator from, const Reader::Iterator& limit) {
    uint64_t count = 0;
    for (;;) {
        from = Reader::FindNextEdge(from, limit, EdgeType::Either);
        if (from == limit) {
            return count;
        }
        ++count;
    }
}

U32 SaturateToU32(uint64_t count) {
    return static_cast<U32>(std::min<uint64_t>(count, std::numeric_limits<U32>::max()));
}

} // namespace

DigitalChannelData::DigitalChannelData(std::shared_ptr<const DigitalStoreApi> store)
    : mStore(std::move(store)), mReader(mStore->GetReader()) {
    const SampleInterval interval = mReader.GetSampleInterval();
    mReaderEnd = interval.mEnd;
    mReaderEndIterator = mReader.End();
    mPosition = interval.mBegin;
    mCursor = mReader.IteratorAt(mPosition);
}

DigitalChannelData::~DigitalChannelData() = default;

U32 DigitalChannelData::Advance(U32 samples) {
    return SaturateToU32(AdvanceBy(samples));
}

uint64_t DigitalChannelData::AdvanceBy(uint64_t samples) {
    const auto wanted = static_cast<int64_t>(std::min<uint64_t>(samples, std::numeric_limits<int64_t>::max()));
    const int64_t target = wanted > std::numeric_limits<int64_t>::max() - mPosition
                               ? std::numeric_limits<int64_t>::max()
                               : mPosition + wanted;
    if (target < mReaderEnd) {
        // The kept reader shows the whole stretch, as a new one would.
        uint64_t count = 0;
        if (!mNextEdge || mNextEdge->GetSampleNumber() <= target) {
            count = CountEdges(mCursor, mReader.IteratorAt(target + 1));
        }
        MoveTo(MoveForward(mReader, mCursor, target));
        return count;
    }
    Reader fresh = mStore->GetReader();
    const int64_t end = fresh.GetSampleInterval().mEnd;
    const Reader::Iterator start = fresh.IteratorAt(mPosition);
    if (mPosition >= end) {
        return 0;
    }
    const int64_t last = std::min(target, end);
    const uint64_t count = CountEdges(start, fresh.IteratorAt(std::min(last + 1, end)));
    Reader::Iterator at = MoveForward(fresh, start, last);
    Keep(std::move(fresh), std::move(at));
    return count;
}

U32 DigitalChannelData::AdvanceToAbsPosition(U64 sample) {
    if (sample <= static_cast<U64>(mPosition)) {
        return 0;
    }
    return SaturateToU32(AdvanceBy(sample - static_cast<U64>(mPosition)));
}

void DigitalChannelData::AdvanceToNextEdge() {
    if (NextEdgeInKeptReader()) {
        MoveTo(std::move(*mNextEdge));
        return;
    }
    auto [edge, fresh] = NextEdgeInNewReader();
    Keep(std::move(fresh), std::move(edge));
}

bool DigitalChannelData::DoMoreTransitionsExistInCurrentData() {
    if (NextEdgeInKeptReader()) {
        return true;
    }
    const auto [edge, fresh] = NextEdgeInNewReader();
    return edge.GetSampleNumber() < fresh.GetSampleInterval().mEnd;
}

::BitState DigitalChannelData::GetBitState() {
    if (mPosition >= mReaderEnd) {
        return ::BitState::Low;
    }
    return *mCursor == Digital::BitState::High ? ::BitState::High : ::BitState::Low;
}

U64 DigitalChannelData::GetMinimumPulseWidthSoFar() {
    return 0;
}

U64 DigitalChannelData::GetSampleNumber() {
    return static_cast<U64>(mPosition);
}

U64 DigitalChannelData::GetSampleOfNextEdge() {
    if (const auto edge = NextEdgeInKeptReader()) {
        return static_cast<U64>(*edge);
    }
    const auto [edge, fresh] = NextEdgeInNewReader();
    return static_cast<U64>(edge.GetSampleNumber());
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

std::optional<int64_t> DigitalChannelData::NextEdgeInKeptReader() {
    if (!mNextEdge) {
        mNextEdge = Reader::FindNextEdge(mCursor, mReaderEndIterator, EdgeType::Either);
    }
    if (mNextEdge->GetSampleNumber() < mReaderEnd) {
        return mNextEdge->GetSampleNumber();
    }
    return std::nullopt;
}

std::pair<Reader::Iterator, Reader> DigitalChannelData::NextEdgeInNewReader() {
    Reader fresh = mStore->GetReader();
    // The kept reader showed no transition after the position up to its last sample, so the search goes on from
    // there: one at the kept reader's end is still found.
    const int64_t from = std::max(mPosition, mReaderEnd - 1);
    const Reader::Iterator edge = Reader::FindNextEdge(fresh.IteratorAt(from), fresh.End(), EdgeType::Either);
    return {edge, std::move(fresh)};
}

void DigitalChannelData::Keep(Reader&& reader, Reader::Iterator at) {
    mReader = std::move(reader);
    mReaderEnd = mReader.GetSampleInterval().mEnd;
    mReaderEndIterator = mReader.End();
    MoveTo(std::move(at));
}

void DigitalChannelData::MoveTo(Reader::Iterator at) {
    mPosition = at.GetSampleNumber();
    mCursor = std::move(at);
    mNextEdge.reset();
}

} // namespace Tervan::Graph
