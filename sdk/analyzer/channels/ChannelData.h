#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"

// The iterator over one captured digital channel that a plug-in walks sample by sample. The library only declares it;
// the analyzer host implements it over its stores. The current sample is the iterator's position, the next edge the
// first transition after it; "available" means the data captured so far.
class ANALYZER_EXPORT ChannelData {
public:
    ChannelData();
    virtual ~ChannelData();

    // Moves forward by `sampleCount`, not past the end of the available data; returns the transitions passed.
    virtual U32 Advance(U32 sampleCount) = 0;
    // Stays and returns 0 when `sample` is not beyond the current sample; otherwise advances to it as Advance does.
    virtual U32 AdvanceToAbsPosition(U64 sample) = 0;
    // Moves to the next edge, or to the end of the available data when there is none.
    virtual void AdvanceToNextEdge() = 0;
    virtual bool DoMoreTransitionsExistInCurrentData() = 0;
    virtual BitState GetBitState() = 0;
    // The narrowest pulse passed since TrackMinimumPulseWidth, in samples; 0 when the data does not track it.
    virtual U64 GetMinimumPulseWidthSoFar() = 0;
    virtual U64 GetSampleNumber() = 0;
    // The next edge's sample number, or the end of the available data when there is none.
    virtual U64 GetSampleOfNextEdge() = 0;
    virtual void TrackMinimumPulseWidth() = 0;
    // Whether the current sample plus `sampleCount` is at or beyond the next edge.
    virtual bool WouldAdvancingCauseTransition(U32 sampleCount) = 0;
    // Whether `sample` is at or beyond the next edge.
    virtual bool WouldAdvancingToAbsPositionCauseTransition(U64 sample) = 0;

protected:
    ChannelData(const ChannelData&) = default;
    ChannelData& operator=(const ChannelData&) = default;
};
