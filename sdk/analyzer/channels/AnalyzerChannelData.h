#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"

class ChannelData;

namespace AnalyzerDetail {
struct ChannelDataCell;
struct ChannelDataWindow;
} // namespace AnalyzerDetail

// What a plug-in holds of a captured channel: a thin wrapper that forwards every call to the host's ChannelData. The
// wrapped object is not owned; the host keeps it alive while the wrapper is used. Copies share one cell.
class ANALYZER_EXPORT AnalyzerChannelData {
public:
    explicit AnalyzerChannelData(ChannelData* data);
    // For the host: `window` is part of `data`'s own state, which `data` keeps true after each of its operations; the
    // wrapper answers the calls the window settles from it and forwards the others. Null forwards every call.
    AnalyzerChannelData(ChannelData* data, AnalyzerDetail::ChannelDataWindow* window);
    AnalyzerChannelData(const AnalyzerChannelData& other);
    AnalyzerChannelData& operator=(const AnalyzerChannelData& other);
    ~AnalyzerChannelData();

    U32 Advance(U32 sampleCount);
    U32 AdvanceToAbsPosition(U64 sample);
    void AdvanceToNextEdge();
    bool DoMoreTransitionsExistInCurrentData();
    BitState GetBitState();
    U64 GetMinimumPulseWidthSoFar();
    U64 GetSampleNumber();
    U64 GetSampleOfNextEdge();
    void TrackMinimumPulseWidth();
    bool WouldAdvancingCauseTransition(U32 sampleCount);
    bool WouldAdvancingToAbsPositionCauseTransition(U64 sample);

private:
    AnalyzerDetail::ChannelDataCell* mCell;
};
