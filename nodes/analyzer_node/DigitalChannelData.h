#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/ChannelData.h"
#include "analyzer_node/SampleTimeBase.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/TimeRange.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace Tervan::Graph {

// The channel iterator a plug-in walks, over one digital store: a position (a sample number) that only moves forward,
// from the oldest sample the store held when the channel was made. No operation waits for data: the moving ones stop
// at the end of what is stored and report what they crossed.
//
// Every look-ahead or move sees the data stored up to the moment of the call. The channel keeps the last reader a
// move used (GetBitState reads through it), and answers from it when it already shows the answer, which is then the
// same a new reader would give; only past that reader's end does it take a new one from the store. Runs are skipped
// whole through the reader's edge search.
//
// A position before the oldest sample a new reader covers (the store discarded it meanwhile) throws std::range_error
// "Out of range" from the operation that needs the new reader.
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

    // The next transition after the position when the kept reader shows one before its end.
    std::optional<int64_t> NextEdgeInKeptReader();
    // The next transition after the position as a new reader shows it (its end when none follows), and that reader.
    // Searches only past the stretch the kept reader showed to be without one.
    std::pair<Reader::Iterator, Reader> NextEdgeInNewReader();
    // Makes `reader` the kept one, with the position at `at`, one of its iterators.
    void Keep(Reader&& reader, Reader::Iterator at);
    // Moves within the kept reader to `at`, one of its iterators.
    void MoveTo(Reader::Iterator at);

    std::shared_ptr<const DigitalStoreApi> mStore;
    Reader mReader;
    // The kept reader's end sample and end iterator.
    int64_t mReaderEnd = 0;
    Reader::Iterator mReaderEndIterator;
    // The kept reader's iterator at the position.
    Reader::Iterator mCursor;
    int64_t mPosition = 0;
    // What the kept reader showed about the next transition after the position: not searched yet (empty), none
    // before its end (its end), or the transition's iterator.
    std::optional<Reader::Iterator> mNextEdge;
};

} // namespace Tervan::Graph
