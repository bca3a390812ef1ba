// The analyzer host node's answers to render requests and its frame rows.
#include "analyzer_node/detail/AnalyzerNodeInternals.h"

#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"
#include "analyzer_node/AnalyzerResultRenderer.h"
#include "analyzer_node/AnalyzerResultTexts.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "graph/records/JsonData.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <gsl/gsl>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

namespace Tervan::Graph::Detail {

void AnalyzerNodeInternals::ProcessRequest() {
    std::shared_ptr<PipeReader> requests;
    {
        std::lock_guard lock(mMutex);
        requests = mRequests;
    }
    if (requests == nullptr || !requests->HasData()) {
        return;
    }
    // Other records (list requests among them) are dropped unanswered.
    const auto request = std::dynamic_pointer_cast<const LegacyAnalyzer::RenderRequestData>(requests->Pop());
    if (request == nullptr) {
        return;
    }
    // The render calls the plug-in's text functions, which read its settings: it is a shared call of the gate of the
    // analyzer whose results are set (the current one), entered before mMutex. Once in it, what the render reads is
    // taken, unless the analyzer has changed meanwhile: then its successor's gate is entered.
    AnalyzerCallGate::Call call;
    std::shared_ptr<AnalyzerInstance> entered;
    std::shared_ptr<Outputs> outputs;
    AnalyzerResults* results = nullptr;
    std::shared_ptr<DigitalChannelData> timeBase;
    AnalyzerResultRenderer::BoundChannels bound;
    bool logged = false;
    for (;;) {
        std::shared_ptr<AnalyzerInstance> instance;
        {
            std::lock_guard lock(mMutex);
            // Without a time base (no analysis has bound a channel) there is nothing to place in time. The client
            // hears nothing, as for any request not answered; the first such request until a channel is bound is
            // said.
            if (mTimeBase == nullptr) {
                if (!mUnplacedRequestLogged) {
                    mUnplacedRequestLogged = true;
                    TERVAN_LOG(
                        "Render request " + std::to_string(request->mId) + mPlace +
                        " not answered: no StartAnalysis has bound a channel yet (it binds the stores lent with "
                        "ConnectApi), so nothing can be placed in time; later requests are not answered either until "
                        "one has, and not said");
                }
                return;
            }
            if (mResults != nullptr && mCurrent) {
                instance = mCurrent->mInstance;
            }
            if (instance == entered) {
                outputs = mOutputs;
                if (mResults != nullptr) {
                    LogFramesOutOfOrder();
                    results = mResults;
                    timeBase = mTimeBase;
                    for (size_t index = 0; index < kChannelCount; ++index) {
                        bound.set(index, mChannelData[index] != nullptr);
                    }
                    logged = mBubbleTextFailureLogged;
                    BeginResultsUse(results);
                }
                break;
            }
        }
        call = AnalyzerCallGate::Call();
        entered = instance;
        if (instance != nullptr) {
            call = instance->Calls().EnterShared("BuildBubbleText");
        }
    }
    std::shared_ptr<LegacyAnalyzer::RenderResultData> result;
    if (results == nullptr) {
        result = std::make_shared<LegacyAnalyzer::RenderResultData>();
        result->mId = request->mId;
    } else {
        // A bubble whose text function throws is answered without texts, and one line per results says so: out of
        // the pass, the exception would leave the request taken and never answered. (Results that a text function
        // replaced meanwhile had the line; their successor has not.)
        std::optional<AnalyzerResultTexts::TextFailure> failure;
        {
            const auto used = gsl::finally([this] {
                std::lock_guard lock(mMutex);
                EndResultsUse();
            });
            AnalyzerResultRenderer renderer(*results, timeBase->GetTimeBase(), *request, bound);
            result = renderer.Render();
            failure = renderer.GetBubbleTextFailure();
        }
        std::lock_guard lock(mMutex);
        if (failure) {
            if (!logged) {
                LogTextFailure("Bubble text failed", "BuildBubbleText", *failure,
                               "the bubbles of these results show no text wherever it throws, and this is said once "
                               "for them");
            }
            mBubbleTextFailureLogged = mBubbleTextFailureLogged || mResults == results;
        }
        if (result == nullptr) {
            // An answer no screen needs, which would hold up the node and every client's messages: none at all.
            TERVAN_LOG("Render request " + std::to_string(request->mId) + " not answered: its answer would take more " +
                       "than " + std::to_string(AnalyzerResultRenderer::kMaxAnswerBytes) + " bytes");
            return;
        }
    }
    call = AnalyzerCallGate::Call();
    if (outputs->mResults) {
        outputs->mResults->Push(std::move(result));
    }
}

void AnalyzerNodeInternals::PublishNewFrames() {
    std::shared_ptr<AnalyzerInstance> instance;
    {
        std::lock_guard lock(mMutex);
        if (mWorker == nullptr && mResultStorage == nullptr) {
            return;
        }
        const int64_t now = mClock->Now();
        if (now >= mNextPollTime) {
            // Polls missed meanwhile are skipped, one poll publishing every new frame, rather than the next poll being
            // one period after the last due time: the clock is wall time, and after a step forward that rule would
            // replay every missed poll back to back.
            mNextPollTime += kPeriodNanoseconds * ((now - mNextPollTime) / kPeriodNanoseconds + 1);
            // Read before the frame count: a loop that has returned has added all of its frames.
            const bool running = mWorker != nullptr && mWorker->IsRunning();
            // Whether this poll moves past new frames.
            const bool published = mResultStorage != nullptr && mFramesPublished < mResultStorage->GetNumFrames();
            // Polling goes on while the analysis runs (it may hand over its results or add frames later) and after
            // every poll that moved past frames; it ends once a finished analysis has nothing left to publish.
            if (published || running) {
                RegisterAnalysisAlarm();
            }
            mPollBytesLeft = published ? kMaxFrameRowBytesPerPoll : 0;
        }
        if (mResultStorage != nullptr) {
            LogFramesOutOfOrder();
        }
        if (mPollBytesLeft == 0 || mResultStorage == nullptr || mFramesPublished >= mResultStorage->GetNumFrames()) {
            mPollBytesLeft = 0;
            return;
        }
        // Without a pipe on "frames" nobody would receive the rows: they are not built, and the frames count as sent.
        if (mOutputs == nullptr || !mOutputs->mFrames) {
            mFramesPublished = std::max<uint64_t>(mFramesPublished, mResultStorage->GetNumFrames());
            mPollBytesLeft = 0;
            mPublished.notify_all();
            return;
        }
        if (!mCurrent) {
            return;
        }
        instance = mCurrent->mInstance;
    }
    // The rows call the plug-in's text functions, which read its settings: a shared call of the analyzer's gate,
    // entered before mMutex. What the poll reads is taken once in it, as it may have changed meanwhile.
    AnalyzerCallGate::Call call = instance->Calls().EnterShared("BuildFrameTableText");
    RowsSource source;
    bool logged = false;
    {
        std::lock_guard lock(mMutex);
        if (!mCurrent || mCurrent->mInstance != instance || mResultStorage == nullptr || mPollBytesLeft == 0 ||
            mFramesPublished >= mResultStorage->GetNumFrames()) {
            return;
        }
        source.mResults = mResults;
        source.mStorage = mResultStorage;
        // Without a channel bound the frames have no times: they are placed at the zero time.
        source.mTimeBase = mTimeBase ? mTimeBase->GetTimeBase() : SampleTimeBase();
        source.mAnalyzerId = mAnalyzerId;
        source.mCount = mResultStorage->GetNumFrames();
        source.mMaxBytes = std::min(kMaxFrameRowBytesPerRecord, mPollBytesLeft);
        logged = mFrameTextFailureLogged;
        BeginResultsUse(source.mResults);
    }
    // One record per pass, the poll's next ones in the passes that follow (ShouldProcess asks for them): a handler
    // that waits for the node meanwhile gets it between two records, since each pass ends with a dispatch into the
    // node, which waits for that handler.
    size_t bytes = 0;
    bool handedOver = false;
    std::optional<AnalyzerResultTexts::TextFailure> failure;
    std::shared_ptr<JsonData> rows;
    {
        const auto used = gsl::finally([this] {
            std::lock_guard lock(mMutex);
            EndResultsUse();
        });
        rows = BuildFrameRows(source, bytes, handedOver, failure);
    }
    call = AnalyzerCallGate::Call();
    std::shared_ptr<Outputs> outputs;
    {
        std::lock_guard lock(mMutex);
        // A plug-in that replaces these results waits for their rows.
        mPublished.notify_all();
        // An analyzer let go of meanwhile has its rows dropped with it: none follows the state of its successor.
        if (!mCurrent || mCurrent->mInstance != instance) {
            return;
        }
        if (failure && !logged) {
            LogTextFailure("Frame text failed", "BuildFrameTableText", *failure,
                           "the frame rows of these results get an empty text wherever it throws, and this is said "
                           "once for them");
        }
        if (!handedOver) {
            mFrameTextFailureLogged = mFrameTextFailureLogged || failure.has_value();
            mPollBytesLeft -= std::min(mPollBytesLeft, std::max<size_t>(bytes, 1));
        }
        outputs = mOutputs;
        ++mPushesInFlight;
    }
    // Counted out even when a consumer's callback throws: a handler letting go of the analyzer waits for the count.
    const auto pushed = gsl::finally([this] {
        std::lock_guard lock(mMutex);
        --mPushesInFlight;
        mPublished.notify_all();
    });
    if (outputs->mFrames) {
        outputs->mFrames->Push(std::move(rows));
    }
}

std::shared_ptr<JsonData> AnalyzerNodeInternals::BuildFrameRows(
    const RowsSource& source,
    size_t& bytes,
    bool& handedOver,
    std::optional<AnalyzerResultTexts::TextFailure>& failure) {
    auto rows = std::make_shared<JsonData>();
    rows->mDocument.SetArray();
    auto& allocator = rows->mDocument.GetAllocator();
    // Frames discarded before they were published are skipped, also one discarded while this runs. Once the rows pass
    // their bound the rest wait. A column whose table text function throws is sent as the empty text, and one line
    // per results says so: out of the pass, the exception would cost the record's rows, and the pass, run again at
    // once, would throw again: rows stalled and a line per pass.
    bytes = 0;
    handedOver = false;
    for (;;) {
        uint64_t index = 0;
        {
            std::lock_guard lock(mMutex);
            // A text function that handed over other results (on this thread), or the node letting go of them, ends
            // the rows: the plug-in may free these.
            if (mResultStorage != source.mStorage) {
                handedOver = true;
                break;
            }
            index = std::max<uint64_t>(mFramesPublished, source.mStorage->GetFirstFrame());
            if (index >= source.mCount || bytes >= source.mMaxBytes) {
                mFramesPublished = std::max(mFramesPublished, std::min(index, source.mCount));
                break;
            }
            // Counted before its texts are built: a text function that hands over other results finds this row
            // sent, as it will be, when the rows not sent are counted.
            mFramesPublished = index + 1;
        }
        try {
            const Frame frame = source.mStorage->GetFrame(index);
            rapidjson::Value row = AnalyzerResultTexts::MakeFrameRow(*source.mResults, index, frame, source.mTimeBase,
                                                                     source.mAnalyzerId, allocator, failure);
            bytes += AnalyzerResultTexts::FrameRowBytes(row);
            rows->mDocument.PushBack(row, allocator);
        } catch (const std::out_of_range&) {
        }
    }
    return rows;
}

void AnalyzerNodeInternals::LogFramesOutOfOrder() {
    U64 frame = 0;
    if (mFrameOrderLogged || mResultStorage == nullptr || !mResultStorage->GetFirstFrameOutOfOrder(&frame)) {
        return;
    }
    mFrameOrderLogged = true;
    const std::string subject = mCurrent ? AnalyzerSubject(mCurrent->mInstance->GetPlugin()) : "an analyzer" + mPlace;
    TERVAN_LOG(
        "Frame out of order: " + subject + " added frame " + std::to_string(frame) +
        ", which ends before the frame added before it; it is kept, renders take the frames in the order of their "
        "samples, and this is said once for these results");
}

void AnalyzerNodeInternals::LogTextFailure(const char* title,
                                           const char* function,
                                           const AnalyzerResultTexts::TextFailure& failure,
                                           const char* consequence) const {
    const std::string subject = mCurrent ? AnalyzerSubject(mCurrent->mInstance->GetPlugin()) : "an analyzer" + mPlace;
    const std::string frame = " for frame " + std::to_string(failure.mFrame);
    TERVAN_LOG(std::string(title) + ": " + function + " of " + subject +
               (failure.mWhat ? " threw" + frame + ": " + DiagnosticText::FromClient(*failure.mWhat)
                              : " threw an unknown error" + frame) +
               "; " + consequence);
}

bool AnalyzerNodeInternals::MayWaitForPolls() const {
    return mWorker != nullptr && mWorker->IsCallingThread() && !mWorker->IsStopRequested();
}

void AnalyzerNodeInternals::HandOverUnpublishedRows(std::unique_lock<std::mutex>& lock) {
    if (mResultStorage == nullptr || mOutputs == nullptr || !mOutputs->mFrames) {
        return;
    }
    AnalyzerResultsData* const storage = mResultStorage;
    const uint64_t count = storage->GetNumFrames();
    // The results stay the node's meanwhile: the polls publish their rows, and requests are answered from them. The
    // plug-in's loop, held in this call, adds nothing to them. A stop ends the wait, so that the stop is not held up.
    // (The analysis thread holds mMutex only here, once: the wait lets the polls have it.)
    if (MayWaitForPolls()) {
        mPublished.wait(lock, [this, storage, count] {
            return mFramesPublished >= count || mResultStorage != storage || !MayWaitForPolls();
        });
    }
    // Another thread of the plug-in's has handed over results meanwhile: these have been let go of already.
    if (mResultStorage != storage) {
        return;
    }
    // Elsewhere (a thread that serves others or holds the node), or once stopped, the plug-in cannot be held, and the
    // rows are not built ahead of their polls: they would take memory without bound, and that thread's time.
    const uint64_t left = std::max<uint64_t>(mFramesPublished, storage->GetFirstFrame());
    if (left < count && mCurrent) {
        TERVAN_LOG("Frame rows not sent: " + AnalyzerSubject(mCurrent->mInstance->GetPlugin()) +
                   " replaced its results while " + std::to_string(count - left) +
                   " of their rows waited, and it could not be held until they had left (its analysis was stopped, "
                   "or it replaced them outside its analysis thread)");
    }
}

} // namespace Tervan::Graph::Detail
