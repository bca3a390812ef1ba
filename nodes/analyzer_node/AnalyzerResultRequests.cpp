// The analyzer host node's answers to render requests and its frame rows.
#include "analyzer_node/detail/AnalyzerNodeInternals.h"

#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"
#include "analyzer_node/AnalyzerResultRenderer.h"
#include "analyzer_node/AnalyzerResultTexts.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/records/JsonData.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <gsl/gsl>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace Tervan::Graph::Detail {

TextThread& AnalyzerNodeInternals::Texts() {
    if (mTexts == nullptr) {
        // Its function only queues: the thread may outlive the node.
        mTexts = std::make_shared<TextThread>(
            mCurrent->mInstance,
            [dispatcher = std::weak_ptr<Dispatcher>(mDispatcher)] {
                if (const auto target = dispatcher.lock()) {
                    target->DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
                }
            },
            mClock);
    }
    return *mTexts;
}

bool AnalyzerNodeInternals::IsTextJobRunning() const {
    std::lock_guard lock(mMutex);
    return mTextJob != TextJob::None && mTexts != nullptr && !mTexts->HasMade();
}

namespace {

constexpr int64_t kCallGraceNanoseconds =
    std::chrono::duration_cast<std::chrono::nanoseconds>(AnalyzerNodeInternals::kCallGrace).count();

} // namespace

bool AnalyzerNodeInternals::TextCallOverdue(int64_t now) const {
    if (mTextJob == TextJob::None || mTexts == nullptr) {
        return false;
    }
    const std::optional<AnalyzerCallThread::CallProgress> progress = mTexts->Progress();
    return progress && progress->mInFlightSince && now - *progress->mInFlightSince >= kCallGraceNanoseconds;
}

bool AnalyzerNodeInternals::RequestOverdue(int64_t since, int64_t now) const {
    return now - since >= kCallGraceNanoseconds || TextCallOverdue(now);
}

void AnalyzerNodeInternals::BeginTextJob(TextJob job,
                                         int64_t since,
                                         std::shared_ptr<const LegacyAnalyzer::RenderRequestData> request) {
    mTextJob = job;
    mTextJobSince = since;
    mTextJobRequest = std::move(request);
    mTextJobAnswered = false;
    if (job != TextJob::Render) {
        return;
    }
    // The function only queues, as the other alarms' do.
    mTextsAlarm =
        AlarmHandle(*mClock, since + kCallGraceNanoseconds, [dispatcher = std::weak_ptr<Dispatcher>(mDispatcher)] {
            if (const auto target = dispatcher.lock()) {
                target->DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
            }
        });
}

std::optional<int64_t> AnalyzerNodeInternals::RequestsWaitingSince(int64_t now) {
    if (!RequestWaits()) {
        mRequestsWaitingSince.reset();
        return std::nullopt;
    }
    if (!mRequestsWaitingSince) {
        mRequestsWaitingSince = now;
        mRequestsAlarm =
            AlarmHandle(*mClock, now + kCallGraceNanoseconds, [dispatcher = std::weak_ptr<Dispatcher>(mDispatcher)] {
                if (const auto target = dispatcher.lock()) {
                    target->DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
                }
            });
    }
    return mRequestsWaitingSince;
}

std::shared_ptr<const Data> AnalyzerNodeInternals::NextRequest() {
    std::shared_ptr<const Data> next;
    if (mRequestToAnswer != nullptr) {
        next = std::exchange(mRequestToAnswer, nullptr);
    } else if (mRequests != nullptr && mRequests->HasData()) {
        next = mRequests->Pop();
    }
    if (!RequestWaits()) {
        mRequestsWaitingSince.reset();
    }
    return next;
}

bool AnalyzerNodeInternals::RequestWaits() const {
    return mRequestToAnswer != nullptr || (mRequests != nullptr && mRequests->HasData());
}

bool AnalyzerNodeInternals::PrepareRender(const LegacyAnalyzer::RenderRequestData& request,
                                          TextThread::Render& render) {
    // Without a time base (no analysis has bound a channel) there is nothing to place in time. The client hears
    // nothing, as for any request not answered; the first such request until a channel is bound is said.
    if (mTimeBase == nullptr) {
        if (!mUnplacedRequestLogged) {
            mUnplacedRequestLogged = true;
            TERVAN_LOG("Render request " + std::to_string(request.mId) + mPlace +
                       " not answered: no StartAnalysis has bound a channel yet (it binds the stores lent with "
                       "ConnectApi), so nothing can be placed in time; later requests are not answered either until "
                       "one has, and not said");
        }
        return false;
    }
    render.mResults = mCurrent ? mResults : nullptr;
    render.mTag = mResultsSet;
    if (render.mResults != nullptr) {
        LogFramesOutOfOrder();
        render.mTimeBase = mTimeBase->GetTimeBase();
        for (size_t index = 0; index < kChannelCount; ++index) {
            render.mBound.set(index, mChannelData[index] != nullptr);
        }
    }
    return true;
}

void AnalyzerNodeInternals::LogTextFailures(const TextThread::RenderMade& made) {
    if (!made.mFailure) {
        return;
    }
    // A bubble whose text function throws is answered without texts, and one line per results says so. (Results that
    // a text function replaced meanwhile have the line; their successor has not.)
    if (made.mTag != mResultsSet || !mBubbleTextFailureLogged) {
        LogTextFailure("Bubble text failed", "BuildBubbleText", *made.mFailure,
                       "the bubbles of these results show no text wherever it throws, and this is said once for them");
    }
    mBubbleTextFailureLogged = mBubbleTextFailureLogged || made.mTag == mResultsSet;
}

void AnalyzerNodeInternals::PushAnswer(const std::shared_ptr<Outputs>& outputs,
                                       std::shared_ptr<LegacyAnalyzer::RenderResultData> result) {
    if (outputs != nullptr && outputs->mResults) {
        outputs->mResults->Push(std::move(result));
    }
}

namespace {

// An answer no screen needs, which would hold up the node and every client's messages: none at all.
void LogAnswerTooLarge(uint64_t id) {
    TERVAN_LOG("Render request " + std::to_string(id) + " not answered: its answer would take more than " +
               std::to_string(AnalyzerResultRenderer::kMaxAnswerBytes) + " bytes");
}

} // namespace

void AnalyzerNodeInternals::LogAnsweredWithoutTexts(uint64_t id, int64_t now, bool ownJob) {
    // Only a call that has run the second is named as not returned; otherwise the line says how far the calls got.
    const bool stuck = TextCallOverdue(now);
    bool& logged = stuck ? mStuckTextsLogged : mSlowTextsLogged;
    if (logged || !mCurrent) {
        return;
    }
    logged = true;
    const char* function = mTextJob == TextJob::Rows ? "BuildFrameTableText" : "BuildBubbleText";
    const std::string subject =
        "Render request " + std::to_string(id) + " to " + AnalyzerSubject(mCurrent->mInstance->GetPlugin());
    const std::string grace = std::to_string(kCallGrace.count()) + " s";
    if (stuck) {
        TERVAN_LOG(subject + " answered without its bubbles' texts: " + function + " has not returned for " + grace +
                   "; renders are answered so until it returns, and this is said once for this analyzer");
        return;
    }
    const std::optional<AnalyzerCallThread::CallProgress> progress = mTexts ? mTexts->Progress() : std::nullopt;
    const std::string made = " (" + std::to_string(progress ? progress->mMade : 0) + " made)";
    std::string why;
    if (ownJob) {
        why = progress && progress->mPlanned
                  ? std::string("its BuildBubbleText calls for ") + std::to_string(*progress->mPlanned) +
                        " bubbles had not all returned within " + grace + made
                  : "its bubbles were still being laid out after " + grace;
    } else {
        why = "it waited " + grace + " for the text thread, whose " + function + " calls for " +
              (mTextJob == TextJob::Rows || mTextJobRequest == nullptr
                   ? std::string("a record of frame rows")
                   : "render request " + std::to_string(mTextJobRequest->mId)) +
              " had not all returned" + made;
    }
    TERVAN_LOG(subject + " answered with none of its bubbles' texts: " + why +
               "; a render is answered so once it has waited a second, and this is said once for this analyzer");
}

void AnalyzerNodeInternals::ProcessRequest() {
    std::shared_ptr<Outputs> outputs;
    std::shared_ptr<LegacyAnalyzer::RenderResultData> answer;
    // A render made here, without texts, from results that this use keeps.
    std::optional<TextThread::Render> withoutTexts;
    AnalyzerInstance::ResultsUse use;
    {
        std::lock_guard lock(mMutex);
        const int64_t now = mClock->Now();
        outputs = mOutputs;
        if (mTextJob == TextJob::Render && mTexts != nullptr && mTexts->HasMade()) {
            // The answer the text thread made goes first: its request is the earliest taken. One answered without
            // its texts meanwhile is dropped (its job ended early, making nothing).
            std::optional<TextThread::Made> made = mTexts->TakeMade();
            const bool answered = std::exchange(mTextJobAnswered, false);
            mTextJob = TextJob::None;
            mTextJobRequest.reset();
            auto* render = made ? std::get_if<TextThread::RenderMade>(&*made) : nullptr;
            if (render != nullptr && !answered) {
                LogTextFailures(*render);
                if (render->mResult == nullptr) {
                    LogAnswerTooLarge(render->mRequest->mId);
                    return;
                }
                answer = std::move(render->mResult);
            }
        }
        if (answer == nullptr) {
            std::shared_ptr<const LegacyAnalyzer::RenderRequestData> request;
            // The render the text thread makes has waited its second: it is answered now without its texts, and its
            // job ends at its next call, holding up neither the rows nor the renders after it.
            const bool ownJob = mTextJob == TextJob::Render && !mTextJobAnswered && RequestOverdue(mTextJobSince, now);
            // Whether it is answered without its texts for having waited for them too long.
            bool overdue = ownJob;
            // Since when it has waited.
            int64_t since = now;
            if (ownJob) {
                request = mTextJobRequest;
                mTextJobAnswered = true;
            } else {
                // A request waits while the text thread makes something else, at most a second, and not at all for a
                // call that has run that long: it is then answered at once without its texts.
                const std::optional<int64_t> waiting = RequestsWaitingSince(now);
                if (!waiting) {
                    return;
                }
                since = *waiting;
                overdue = mTextJob != TextJob::None;
                if (overdue && !RequestOverdue(since, now)) {
                    return;
                }
                // Other records (list requests among them) are dropped unanswered.
                request = std::dynamic_pointer_cast<const LegacyAnalyzer::RenderRequestData>(NextRequest());
            }
            TextThread::Render render;
            const bool placed = request != nullptr && PrepareRender(*request, render);
            if (overdue && placed && render.mResults != nullptr) {
                LogAnsweredWithoutTexts(request->mId, now, ownJob);
            }
            if (ownJob) {
                mTexts->AbandonCall();
            }
            if (!placed) {
                return;
            }
            render.mRequest = request;
            if (render.mResults == nullptr) {
                answer = std::make_shared<LegacyAnalyzer::RenderResultData>();
                answer->mId = request->mId;
            } else if (!overdue) {
                // The text thread answers it; a later pass pushes the answer.
                TextThread& texts = Texts();
                if (texts.RequestRender(render, mCurrent->mInstance->UseResults(render.mResults, texts.ThreadId()))) {
                    BeginTextJob(TextJob::Render, since, request);
                    return;
                }
            }
            if (answer == nullptr) {
                use = mCurrent->mInstance->UseResults(render.mResults, std::this_thread::get_id());
                ++mPassRenders;
                withoutTexts = std::move(render);
            }
        }
    }
    if (withoutTexts) {
        TextThread::RenderMade made;
        {
            // Counted out, the results' use ended first, even when the render throws: whoever lets go of the analyzer
            // waits for the count.
            const auto rendered = gsl::finally([this, &use] {
                use = AnalyzerInstance::ResultsUse();
                std::lock_guard lock(mMutex);
                --mPassRenders;
                mPublished.notify_all();
            });
            made = TextThread::MakeRender(*withoutTexts, nullptr);
        }
        if (made.mResult == nullptr) {
            LogAnswerTooLarge(withoutTexts->mRequest->mId);
            return;
        }
        answer = std::move(made.mResult);
    }
    PushAnswer(outputs, std::move(answer));
}

void AnalyzerNodeInternals::PublishNewFrames() {
    std::shared_ptr<JsonData> rows;
    std::shared_ptr<Outputs> outputs;
    {
        std::lock_guard lock(mMutex);
        const int64_t now = mClock->Now();
        // The rows the text thread made leave first, in order, while their results are still the node's; rows of
        // results let go of or replaced meanwhile are dropped with them.
        bool tookRows = false;
        if (mTextJob == TextJob::Rows && mTexts != nullptr && mTexts->HasMade()) {
            tookRows = true;
            std::optional<TextThread::Made> made = mTexts->TakeMade();
            mTextJob = TextJob::None;
            auto* record = made ? std::get_if<TextThread::RowsMade>(&*made) : nullptr;
            if (record != nullptr && record->mTag == mResultsSet && mResultStorage != nullptr) {
                if (record->mFailure && !mFrameTextFailureLogged) {
                    LogTextFailure("Frame text failed", "BuildFrameTableText", *record->mFailure,
                                   "the frame rows of these results get an empty text wherever it throws, and this is "
                                   "said once for them");
                }
                mFrameTextFailureLogged = mFrameTextFailureLogged || record->mFailure.has_value();
                mFramesPublished = std::max(mFramesPublished, record->mReached);
                if (!record->mHandedOver) {
                    mPollBytesLeft -= std::min(mPollBytesLeft, std::max<size_t>(record->mBytes, 1));
                }
                rows = std::move(record->mRows);
                outputs = mOutputs;
                ++mPushesInFlight;
            }
            // A plug-in that replaces these results waits for their rows.
            mPublished.notify_all();
        }
        if (mWorker == nullptr && mResultStorage == nullptr) {
            // Nothing to poll.
        } else {
            if (now >= mNextPollTime) {
                // Polls missed meanwhile are skipped, one poll publishing every new frame, rather than the next poll
                // being one period after the last due time: the clock is wall time, and after a step forward that rule
                // would replay every missed poll back to back.
                mNextPollTime += kPeriodNanoseconds * ((now - mNextPollTime) / kPeriodNanoseconds + 1);
                // Read before the frame count: a loop that has returned has added all of its frames.
                const bool running = mWorker != nullptr && mWorker->IsBusy();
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
            if (mPollBytesLeft == 0 || mResultStorage == nullptr ||
                mFramesPublished >= mResultStorage->GetNumFrames()) {
                mPollBytesLeft = 0;
            } else if (mOutputs == nullptr || !mOutputs->mFrames) {
                // Without a pipe on "frames" nobody would receive the rows: they are not built, and the frames count
                // as sent.
                mFramesPublished = std::max<uint64_t>(mFramesPublished, mResultStorage->GetNumFrames());
                mPollBytesLeft = 0;
                mPublished.notify_all();
            } else if (mTextJob == TextJob::None && mCurrent && (!tookRows || !RequestWaits())) {
                // The next record of the poll, one per pass (ShouldProcess asks for the next while the poll may send
                // more); after a record, a request that waits has the text thread first.
                TextThread::Rows job;
                job.mTag = mResultsSet;
                job.mResults = mResults;
                job.mStorage = mResultStorage;
                // Without a channel bound the frames have no times: they are placed at the zero time.
                job.mTimeBase = mTimeBase ? mTimeBase->GetTimeBase() : SampleTimeBase();
                job.mAnalyzerId = mAnalyzerId;
                job.mFrom = std::max<uint64_t>(mFramesPublished, mResultStorage->GetFirstFrame());
                job.mCount = mResultStorage->GetNumFrames();
                job.mMaxBytes = std::min(kMaxFrameRowBytesPerRecord, mPollBytesLeft);
                TextThread& texts = Texts();
                if (texts.RequestRows(std::move(job), mCurrent->mInstance->UseResults(mResults, texts.ThreadId()))) {
                    BeginTextJob(TextJob::Rows, now, nullptr);
                }
            }
        }
    }
    if (rows == nullptr) {
        return;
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
    return mWorker != nullptr && mWorker->IsCallingThread() && !mWorker->IsStopping();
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
