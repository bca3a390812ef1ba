#pragma once

#include "analyzer_node/DigitalChannelData.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/TimeRange.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace Tervan::Graph {

// The analysis worker's progress on its way into the node's state. Reports come from the worker thread; the interval
// they produce waits here until a queued action takes it, so a report never waits for the node's dispatch lock (a stop
// may hold that lock while it joins the worker). At most one update is queued at a time; a later report replaces the
// interval it will carry.
class AnalysisProgress {
public:
    // A new analysis: reports convert samples with `timeBase` (none: reports are ignored), and every interval begins
    // at `processedFrom`. The high-water mark of reported samples is kept across analyses.
    void Begin(std::shared_ptr<const DigitalChannelData> timeBase, const GraphTime& processedFrom);

    // Takes a report of `sample`. A report before any time base, or not beyond the highest sample reported so far, is
    // ignored; otherwise the mark rises, and when the sample's time lies after the starting time, the interval from
    // the starting time to it waits for an update. True when the caller must queue an update (none is queued yet).
    bool Report(uint64_t sample);

    // The interval waiting for the update now being applied, if any; from then on a report queues a new update.
    std::optional<TimeRange> TakePending();

private:
    // Guards every member; a leaf lock, taken after the node's dispatch lock by the update being applied.
    std::mutex mMutex;
    std::shared_ptr<const DigitalChannelData> mTimeBase;
    GraphTime mProcessedFrom;
    std::optional<uint64_t> mHighWaterMark;
    std::optional<TimeRange> mPending;
    bool mUpdateQueued = false;
};

} // namespace Tervan::Graph
