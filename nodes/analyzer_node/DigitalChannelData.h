#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/ChannelData.h"
#include "analyzer/detail/ChannelDataWindow.h"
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
// Stored data never changes, so transitions once found stay true whatever is appended or discarded later. The
// position, the batch and the reader's change count live in a window the SDK reads: an AnalyzerChannelData made with
// it answers the moves and look-aheads that the batch settles without calling the channel.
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
    // The level at the position; Low only past the end of everything stored. At or past the end the last move saw it
    // looks at the store anew (and so throws "Out of range" for a position discarded meanwhile).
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

    // For the AnalyzerChannelData that wraps this channel: it reads and moves the channel's state as the channel would.
    AnalyzerDetail::ChannelDataWindow* GetWindow() noexcept { return &mWindow; }

private:
    using Reader = DigitalDataCollection::Reader;

    // Advance by a 64-bit count; the transitions crossed, which may exceed 32 bits.
    uint64_t AdvanceBy(uint64_t samples);

    // Takes a new reader when the store changed since the held one was made.
    void Refresh() {
        if (!mWindow.IsCurrent()) [[unlikely]] {
            TakeNewReader();
        }
    }
    void TakeNewReader();
    // Whether a transition follows the position before the held reader's end: then *mWindow.mNextEdge is the first.
    bool HasNextEdge() {
        if (mWindow.mNextEdge != mWindow.mEdgesEnd) [[likely]] {
            return true;
        }
        return FindMoreEdges();
    }
    // The next batch of transitions from the walker; false when none is left before the held reader's end.
    bool FindMoreEdges();
    // Moves the position onto the next transition, where the level changes.
    void CrossNextEdge() {
        mWindow.mPosition = *mWindow.mNextEdge++;
        mWindow.mLevel = ToggleBitState(mWindow.mLevel);
    }

    // Transitions found per pass of the walker.
    static constexpr uint32_t kEdgeBatch = 64;

    std::shared_ptr<const DigitalStoreApi> mStore;
    // The position, its level, the transitions found after it (in mEdges) and the held reader's change count: the
    // channel's own state, which AnalyzerChannelData reads and moves too.
    AnalyzerDetail::ChannelDataWindow mWindow;
    // The newest reader taken and its end iterator.
    Reader mReader;
    Reader::Iterator mEnd;
    // A batch of transitions and the 0 the window expects after the last one.
    std::array<int64_t, kEdgeBatch + 1> mEdges{};
    // Stands at a sample no transition separates from the last transition found, or from the position while none is
    // pending; once mWalkedToEnd, at the held reader's end with no transition left to find.
    Reader::Iterator mWalker;
    bool mWalkedToEnd = false;
};

} // namespace Tervan::Graph
