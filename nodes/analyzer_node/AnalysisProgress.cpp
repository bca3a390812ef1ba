/*
 * Turns the sample numbers a worker reports into a time interval and keeps the newest one until it
 * is taken. Begin sets the conversion, Report stores an interval, and TakePending hands it over.
 */
#include "analyzer_node/AnalysisProgress.h"

#include <utility>

namespace Tervan::Graph {

void AnalysisProgress::Begin(std::shared_ptr<const DigitalChannelData> timeBase, const GraphTime& processedFrom) {
    std::lock_guard lock(mMutex);
    mTimeBase = std::move(timeBase);
    mProcessedFrom = processedFrom;
}

bool AnalysisProgress::Report(uint64_t sample) {
    std::shared_ptr<const DigitalChannelData> timeBase;
    GraphTime from;
    {
        std::lock_guard lock(mMutex);
        // With no mark yet, even sample 0 passes; with a mark of 100, sample 100 is ignored and
        // 101 passes.
        if (mTimeBase == nullptr || (mHighWaterMark && sample <= *mHighWaterMark)) {
            return false;
        }
        mHighWaterMark = sample;
        timeBase = mTimeBase;
        from = mProcessedFrom;
    }
    // The store's configuration is read outside the lock; only the worker reports, so reports stay in order.
    const GraphTime reached = timeBase->SamplesToTimeRange(0, static_cast<int64_t>(sample)).mEnd;
    if (!(reached > from)) {
        return false;
    }
    std::lock_guard lock(mMutex);
    mPending = TimeRange{from, reached};
    return !std::exchange(mUpdateQueued, true);
}

std::optional<TimeRange> AnalysisProgress::TakePending() {
    std::lock_guard lock(mMutex);
    // Cleared under the same lock as the interval, so a concurrent report is either taken here or
    // queues another update.
    mUpdateQueued = false;
    return std::exchange(mPending, std::nullopt);
}

} // namespace Tervan::Graph
