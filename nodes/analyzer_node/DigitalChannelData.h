#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/ChannelData.h"
#include "analyzer_node/SampleTimeBase.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/TimeRange.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace Tervan::Graph {

// The channel iterator a plug-in walks, over one digital store: a position (a sample number) that only moves forward,
// from the oldest sample the store held when the channel was made. No operation waits for data: the moving ones stop
// at the end of what is stored and report what they crossed.
//
// Every look-ahead or move sees the data stored up to the moment of the call. The channel holds the last reader it
// took and takes a new one only when the store has appended or discarded a chunk since; until then the held reader
// shows what a new one would. Ahead of the position, a walker iterator in that reader finds the next transitions a
// batch at a time, in place, reading each run header once; the moves and look-aheads then take them from the batch.
// Stored data never changes, so transitions once found stay true whatever is appended or discarded later.
//
// A position before the oldest sample a new reader covers (the store discarded it meanwhile) throws std::range_error
// "Out of range" from the next operation that looks ahead or moves; the channel stays as it was.
//
// Used by one thread at a time (the analysis worker); the time conversions only read the store's sampling
// configuration and may be called from any thread.
class DigitalChannelData final : public ChannelData {
public:
    explicit DigitalChannelData(std::shared_ptr<const DigitalStoreApi> store);
    ~DigitalChannelData() override;

    DigitalChannelData(const DigitalChannelData&) = delete;
    DigitalChannelData& operator=(const DigitalChannelData&) = delete;

    // Moves forward by up to `samples`, not past the end; returns the level changes between consecutive samples from
    // the starting position up to the final one (a change at the final position included).
    U32 Advance(U32 samples) override;
    // Nothing (0) for a target not after the position; otherwise Advance to the target, clamped to the end.
    U32 AdvanceToAbsPosition(U64 sample) override;
    // To the next transition, or to the end when none follows; nothing at the end.
    void AdvanceToNextEdge() override;
    bool DoMoreTransitionsExistInCurrentData() override;
    // The level at the position as the kept reader shows it; Low at or past that reader's end.
    ::BitState GetBitState() override;
    // Always 0: pulse widths are not tracked.
    U64 GetMinimumPulseWidthSoFar() override;
    U64 GetSampleNumber() override;
    // The next transition's sample, or the end when the position is at the end or none follows.
    U64 GetSampleOfNextEdge() override;
    void TrackMinimumPulseWidth() override;
    // Whether the position plus `samples` (or `sample`) is at or past the next transition (or the end).
    bool WouldAdvancingCauseTransition(U32 samples) override;
    bool WouldAdvancingToAbsPositionCauseTransition(U64 sample) override;

    // Conversions by the store's sampling configuration at the time of the call.
    SampleTimeBase GetTimeBase() const;
    int64_t TimeToSample(const GraphTime& time) const;
    GraphTime SampleToTime(int64_t sample) const;
    std::pair<int64_t, int64_t> TimeRangeToSamples(const GraphTime& begin, const GraphTime& end) const;
    TimeRange SamplesToTimeRange(int64_t first, int64_t last) const;

private:
    using Reader = DigitalDataCollection::Reader;

    // Advance by a 64-bit count; the transitions crossed, which may exceed 32 bits.
    uint64_t AdvanceBy(uint64_t samples);

    // Takes a new reader when the store changed since the held one was made.
    void Refresh() {
        if (!mReader.IsCurrent()) [[unlikely]] {
            TakeNewReader();
        }
    }
    void TakeNewReader();
    // Whether a transition follows the position before the held reader's end: then mEdges[mNextEdge] is the first.
    bool HasNextEdge() {
        if (mNextEdge < mEdgeCount) [[likely]] {
            return true;
        }
        return FindMoreEdges();
    }
    // The next batch of transitions from the walker; false when none is left before the held reader's end.
    bool FindMoreEdges();
    // Moves the position onto the next transition, where the level changes.
    void CrossNextEdge() {
        mPosition = mEdges[mNextEdge++];
        mLevel = mLevel == ::BitState::High ? ::BitState::Low : ::BitState::High;
    }

    // Transitions found per pass of the walker.
    static constexpr uint32_t kEdgeBatch = 64;

    std::shared_ptr<const DigitalStoreApi> mStore;
    // The newest reader taken, its end iterator and end sample.
    Reader mReader;
    Reader::Iterator mEnd;
    int64_t mEndSample = 0;
    int64_t mPosition = 0;
    // The level at the position, while the position lies before mEndSample.
    ::BitState mLevel = ::BitState::Low;
    // The end of the reader the last move used: GetBitState answers Low at or past it.
    int64_t mMovedWithEnd = 0;
    // mEdges[mNextEdge, mEdgeCount): the transitions that follow the position, in order, all before mEndSample.
    std::array<int64_t, kEdgeBatch> mEdges{};
    uint32_t mNextEdge = 0;
    uint32_t mEdgeCount = 0;
    // Stands at a sample no transition separates from the last transition found, or from the position while none is
    // pending; once mWalkedToEnd, at mEndSample with no transition left to find.
    Reader::Iterator mWalker;
    bool mWalkedToEnd = false;
};

} // namespace Tervan::Graph
