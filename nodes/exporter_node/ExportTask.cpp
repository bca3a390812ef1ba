/*
 * Walks one export through its sample range in blocks, handing each block to the data callback and
 * reporting the end through one of three end callbacks. Step does the reading and turns a
 * std::exception thrown on the way into the Error status, while Cancel and Fail end a task from
 * outside. All three share mStatus, which moves from Pending through Running to one final value
 * and then stays there. mCurrentSample marks the first sample not yet handed on.
 */
#include "exporter_node/ExportTask.h"

#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

namespace Tervan::Graph::Detail {

namespace {

// The failure's message, and what caused it when it was thrown as the nest of another.
std::string ReasonOf(const std::exception& error) {
    std::string reason = error.what();
    try {
        // Does nothing when the error carries no nested one. Only one level is unwrapped: "write
        // failed" thrown over "disk full" reads "write failed (disk full)".
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        reason += std::string(" (") + cause.what() + ")";
    } catch (...) {
    }
    return reason;
}

} // namespace

std::string DescribeExport(uint64_t id, const std::optional<std::string>& destination) {
    return "Export " + std::to_string(id) +
           (destination ? " to " + DiagnosticText::FromClient(*destination) : std::string());
}

// Members are initialised in the order the header declares them, so mSamplingConfiguration must
// stay declared before the two sample numbers computed from it.
template <SignalType Signal>
ExportTask<Signal>::ExportTask(DataCallback data,
                               EndCallback error,
                               EndCallback complete,
                               EndCallback cancel,
                               const ExportRequestData& request,
                               const StoreApi& store)
    : mId(request.mId),
      mIntervalBegin(request.mInterval.mBegin),
      mIntervalEnd(request.mInterval.mEnd),
      mErrorCallback(std::move(error)),
      mCompleteCallback(std::move(complete)),
      mCancelCallback(std::move(cancel)),
      mDataCallback(std::move(data)),
      mStoreHasSamplingConfiguration(store.HasSamplingConfiguration()),
      mSamplingConfiguration(store.GetSamplingConfiguration()),
      mReader(store.GetReader()),
      mStartSample(mSamplingConfiguration.TimeToSample(mIntervalBegin)),
      mEndSample(mSamplingConfiguration.TimeToSample(mIntervalEnd)),
      mCurrentSample(mStartSample),
      mDestinationPath(request.mDestinationPath) {}

template <SignalType Signal>
ExportTask<Signal>::~ExportTask() {
    // Runs the cancel callback, which may throw; an exception leaving a destructor would terminate
    // the process.
    try {
        Cancel();
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("Export task cancelled on destruction: ") + error.what());
    }
}

template <SignalType Signal>
typename ExportTask<Signal>::Status ExportTask<Signal>::Step(int64_t count) {
    if (IsFinished()) {
        return mStatus;
    }
    mStatus = Status::Running;
    try {
        // Without a sampling configuration the store has no rate: every interval would map to sample 0 and the export
        // would complete with nothing in it.
        if (!mStoreHasSamplingConfiguration) {
            throw std::runtime_error("the store has received no samples yet");
        }
        if (mEndSample < mCurrentSample) {
            throw std::runtime_error("Export interval ends before it begins");
        }
        // Times far outside the store saturate to the ends of the 64-bit range, whose distance may not fit.
        int64_t remaining = 0;
        // The end is not below the current sample here, so the difference can only overflow
        // upwards: from -1 to the 64-bit maximum is one more than fits.
        if (__builtin_sub_overflow(mEndSample, mCurrentSample, &remaining)) {
            remaining = std::numeric_limits<int64_t>::max();
        }
        // With a count of 1000000, a range of 2500000 samples takes three steps, the last reading
        // 500000. A zero or negative count reads nothing, which still completes an empty range.
        const int64_t take = std::clamp<int64_t>(count, 0, remaining);
        SampleInterval samples{mCurrentSample, mCurrentSample};
        if (take > 0) {
            const SampleInterval stored = mReader.GetSampleInterval();
            // Cannot overflow: take is at most the remaining distance, so last stays below
            // mEndSample.
            const int64_t last = mCurrentSample + take - 1;
            if (!stored.Contains(mCurrentSample) || !stored.Contains(last)) {
                mStatus = Status::Error;
                // The range asked for, not the step's block of it: that is what the client can compare.
                LogFailure("samples " + std::to_string(mStartSample) + " to " + std::to_string(mEndSample - 1) +
                           " are not all in the store, which holds " +
                           (stored.mEnd > stored.mBegin ? "samples " + std::to_string(stored.mBegin) + " to " +
                                                              std::to_string(stored.mEnd - 1)
                                                        : std::string("none")));
            } else {
                samples.mEnd = mCurrentSample + take;
            }
        }
        if (mStatus == Status::Running) {
            // Position and status move before the callback runs, because the callback looks for
            // Complete to recognise the last block. If it throws, the handler below replaces that
            // status with Error.
            mCurrentSample = samples.mEnd;
            mStatus = mCurrentSample == mEndSample ? Status::Complete : Status::Running;
            mDataCallback(*this, mReader, samples);
        }
    } catch (const std::exception& error) {
        mStatus = Status::Error;
        LogFailure(ReasonOf(error));
    }
    // Outside the try block, so that a throwing complete callback does not turn a completed export
    // into a failed one and run the error callback too.
    if (mStatus == Status::Complete) {
        RunEndCallback(mCompleteCallback);
    } else if (mStatus == Status::Error) {
        RunEndCallback(mErrorCallback);
    }
    // Reads a member after the end callback, which may have dropped the owner's reference; the
    // caller must keep the task alive until Step returns.
    return mStatus;
}

template <SignalType Signal>
bool ExportTask<Signal>::Cancel() {
    if (mStatus != Status::Pending && mStatus != Status::Running) {
        return false;
    }
    // Set before the callback, which therefore sees Aborted, and a nested Cancel or Fail returns
    // false.
    mStatus = Status::Aborted;
    RunEndCallback(mCancelCallback);
    return true;
}

template <SignalType Signal>
bool ExportTask<Signal>::Fail(const std::string& reason) {
    // Lets an owner fail every task it holds: one already cancelled keeps its status and reports
    // no second end.
    if (mStatus != Status::Pending && mStatus != Status::Running) {
        return false;
    }
    mStatus = Status::Error;
    LogFailure(reason);
    RunEndCallback(mErrorCallback);
    return true;
}

template <SignalType Signal>
bool ExportTask<Signal>::IsFinished() const {
    return mStatus == Status::Complete || mStatus == Status::Aborted || mStatus == Status::Error;
}

template <SignalType Signal>
double ExportTask<Signal>::GetPercentComplete() const {
    if (mEndSample <= mStartSample) {
        return 0.0;
    }
    // Converted before subtracting, since the integer distance may overflow. For samples 1000 to
    // 5000 with 2000 next, this gives 25 percent.
    const double range = static_cast<double>(mEndSample) - static_cast<double>(mStartSample);
    return (static_cast<double>(mCurrentSample) - static_cast<double>(mStartSample)) / range * 100.0;
}

template <SignalType Signal>
void ExportTask<Signal>::LogFailure(const std::string& reason) const {
    TERVAN_LOG(DescribeExport(mId, mDestinationPath) + " failed: " + reason);
}

template <SignalType Signal>
void ExportTask<Signal>::RunEndCallback(EndCallback& callback) {
    EndCallback taken = std::move(callback);
    // A moved-from std::function is in an unspecified state, so it is emptied explicitly. The
    // local copy keeps the captured objects alive during the call and releases them afterwards.
    callback = nullptr;
    if (taken) {
        taken(*this);
    }
}

// The member bodies are visible only here and the header declares these instantiations extern, so
// another signal type needs its own line in both places.
template class ExportTask<SignalType::Digital>;
template class ExportTask<SignalType::Analog>;

} // namespace Tervan::Graph::Detail
