#pragma once

#include "exporter_node/ExporterKind.h"
#include "exporter_node/SignalType.h"
#include "graph/records/export/ExportRequestData.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/time/TimeRange.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

// "Export <id>", with " to <destination>" for a file export: how the lines about an export name it.
std::string DescribeExport(uint64_t id, const std::optional<std::string>& destination);

// One export request in progress: the samples of the request's interval in the connected store, read step by step
// through a reader taken when the task is made. A step hands its samples to the data callback, as the reader and
// the interval of sample numbers they fill; the task knows nothing of files, results or pipes, and reports its end
// through one of three more callbacks, each of which runs at most once.
//
// The samples are [TimeToSample(begin), TimeToSample(end)) by the store's sampling configuration as it was when the
// task was made. Not synchronised: its owner makes, steps, cancels and destroys it on one thread at a time; the
// callbacks run on the thread that calls Step, Cancel or the destructor.
template <SignalType Signal>
class ExportTask {
public:
    using StoreApi = typename ExporterKind<Signal>::StoreApi;
    using Reader = typename ExporterKind<Signal>::Reader;
    // The samples `samples` of `reader` are the next ones of the export; the task's status is already Complete when
    // they are the last. An exception from it fails the task.
    using DataCallback = std::function<void(const ExportTask&, const Reader& reader, SampleInterval samples)>;
    using EndCallback = std::function<void(const ExportTask&)>;

    enum class Status : char {
        // Made, never stepped.
        Pending = 'P',
        // Stepped, samples remain.
        Running = 'I',
        // Every sample has been read and handed on.
        Complete = 'C',
        // Cancelled while pending or running.
        Aborted = 'A',
        // A step failed.
        Error = 'E',
    };

    // Takes the store's sampling configuration, then a reader of its data, and computes the sample range. Empty end
    // callbacks are allowed; an empty data callback fails the first step.
    ExportTask(DataCallback data,
               EndCallback error,
               EndCallback complete,
               EndCallback cancel,
               const ExportRequestData& request,
               const StoreApi& store);
    // Cancels the task first (its cancel callback runs if it was pending or running).
    ~ExportTask();

    ExportTask(const ExportTask&) = delete;
    ExportTask& operator=(const ExportTask&) = delete;

    // Reads at most `count` samples and hands them to the data callback; the step that reads the last sample (the
    // first step of an empty range) completes the task and runs the complete callback after the data callback. A
    // store without a sampling configuration when the task was made (one that has received no samples yet), a
    // step whose first or last sample lies outside the reader's samples, a range that ends before it begins and any
    // std::exception while reading or in the data callback fail the task: the error callback runs, the data callback
    // does not for that step (unless it was the one that threw). A failure writes one diagnostic line naming the
    // request, its destination and the reason (with the cause of a nested exception). An exception from the complete
    // or error callback leaves Step. A finished task is not stepped again: its status is returned as it is.
    Status Step(int64_t count);
    // Pending or running: Aborted, the cancel callback runs, true. Otherwise false, and nothing changes.
    bool Cancel();
    // Pending or running: Error, with the diagnostic line of a failed step giving `reason`, and the error callback
    // runs; true. Otherwise false, and nothing changes. For an export its owner can no longer step.
    bool Fail(const std::string& reason);

    bool IsFinished() const;
    Status GetStatus() const { return mStatus; }
    uint64_t GetId() const { return mId; }
    // {first sample, end sample}.
    std::pair<int64_t, int64_t> GetSampleRange() const { return {mStartSample, mEndSample}; }
    // Samples read so far.
    int64_t GetSamplesRead() const { return mCurrentSample - mStartSample; }
    // Samples read so far as a share of the range in percent; 0 for an empty or reversed range.
    double GetPercentComplete() const;
    const SamplingConfiguration& GetSamplingConfiguration() const { return mSamplingConfiguration; }
    TimeRange GetInterval() const { return {mIntervalBegin, mIntervalEnd}; }

private:
    // Moves the callback out of the task and runs it, so that it runs at most once.
    void RunEndCallback(EndCallback& callback);
    void LogFailure(const std::string& reason) const;

    Status mStatus = Status::Pending;
    uint64_t mId;
    GraphTime mIntervalBegin;
    GraphTime mIntervalEnd;
    EndCallback mErrorCallback;
    EndCallback mCompleteCallback;
    EndCallback mCancelCallback;
    DataCallback mDataCallback;
    // Taken before the configuration: a store that has received none fails every step.
    bool mStoreHasSamplingConfiguration;
    SamplingConfiguration mSamplingConfiguration;
    Reader mReader;
    int64_t mStartSample;
    int64_t mEndSample;
    int64_t mCurrentSample;
    // Named on the line of a failure only.
    std::optional<std::string> mDestinationPath;
};

extern template class ExportTask<SignalType::Digital>;
extern template class ExportTask<SignalType::Analog>;

} // namespace Tervan::Graph::Detail
