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

#include <algorithm>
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
    std::shared_ptr<LegacyAnalyzer::RenderResultData> result;
    std::shared_ptr<Outputs> outputs;
    {
        // Held while the results are read, so that no handler replaces or destroys them meanwhile.
        std::lock_guard lock(mMutex);
        // Without a time base (no analysis has bound a channel) there is nothing to place in time.
        if (mTimeBase == nullptr) {
            return;
        }
        if (mResults != nullptr) {
            AnalyzerResultRenderer::BoundChannels bound;
            for (size_t index = 0; index < kChannelCount; ++index) {
                bound.set(index, mChannelData[index] != nullptr);
            }
            result = AnalyzerResultRenderer(*mResults, mTimeBase->GetTimeBase(), *request, bound).Render();
            if (result == nullptr) {
                // An answer no screen needs, which would hold up the node and every client's messages: none at all.
                TERVAN_LOG("Render request " + std::to_string(request->mId) +
                           " not answered: its answer would take more than " +
                           std::to_string(AnalyzerResultRenderer::kMaxAnswerBytes) + " bytes");
                return;
            }
        } else {
            result = std::make_shared<LegacyAnalyzer::RenderResultData>();
            result->mId = request->mId;
        }
        outputs = mOutputs;
    }
    if (outputs->mResults) {
        outputs->mResults->Push(std::move(result));
    }
}

void AnalyzerNodeInternals::PublishNewFrames() {
    std::shared_ptr<JsonData> rows;
    std::shared_ptr<Outputs> outputs;
    {
        std::lock_guard lock(mMutex);
        if (mWorker == nullptr && mResultStorage == nullptr && mWaitingRows.empty()) {
            return;
        }
        const int64_t now = mClock->Now();
        if (now < mNextPollTime) {
            return;
        }
        // Polls missed meanwhile are skipped, one poll publishing every new frame, rather than the next poll being one
        // period after the last due time: the clock is wall time, and after a step forward that rule would replay
        // every missed poll back to back.
        mNextPollTime += kPeriodNanoseconds * ((now - mNextPollTime) / kPeriodNanoseconds + 1);
        // Read before the frame count: a loop that has returned has added all of its frames.
        const bool running = mWorker != nullptr && mWorker->IsRunning();
        // Whether this poll sent rows or moved past new frames.
        bool published = false;
        const bool framesPipe = mOutputs != nullptr && mOutputs->mFrames.has_value();
        if (!mWaitingRows.empty()) {
            // The rows of results replaced meanwhile go first, one record per poll; without a pipe nobody takes them.
            if (framesPipe) {
                rows = std::move(mWaitingRows.front().mRecord);
                if (mMemoryCallback) {
                    mMemoryCallback(-mWaitingRows.front().mMemoryBytes);
                }
                mWaitingRows.pop_front();
            } else {
                DropWaitingRows();
            }
            published = true;
        } else if (mResultStorage != nullptr) {
            const uint64_t count = mResultStorage->GetNumFrames();
            if (mFramesPublished < count) {
                published = true;
                rows = BuildFrameRows(count);
            }
        }
        // Polling goes on while the analysis runs (it may hand over its results or add frames later) and after every
        // poll that moved past frames; it ends once a finished analysis has nothing left to publish.
        if (published || running) {
            RegisterAnalysisAlarm();
        }
        outputs = mOutputs;
    }
    if (rows != nullptr && outputs->mFrames) {
        outputs->mFrames->Push(std::move(rows));
    }
}

std::shared_ptr<JsonData> AnalyzerNodeInternals::BuildFrameRows(uint64_t count) {
    // Without a pipe on "frames" nobody would receive the rows: they are not built, and the frames count as sent.
    if (mOutputs == nullptr || !mOutputs->mFrames) {
        mFramesPublished = std::max(mFramesPublished, count);
        return nullptr;
    }
    auto rows = std::make_shared<JsonData>();
    rows->mDocument.SetArray();
    auto& allocator = rows->mDocument.GetAllocator();
    // Without a channel bound the frames have no times: they are placed at the zero time.
    const SampleTimeBase timeBase = mTimeBase ? mTimeBase->GetTimeBase() : SampleTimeBase();
    // Frames discarded before they were published are skipped, also one discarded while this runs. Once the rows pass
    // their bound the rest wait.
    uint64_t index = std::max<uint64_t>(mFramesPublished, mResultStorage->GetFirstFrame());
    for (size_t bytes = 0; index < count && bytes < kMaxFrameRowBytesPerPoll; ++index) {
        try {
            const Frame frame = mResultStorage->GetFrame(index);
            rapidjson::Value row =
                AnalyzerResultTexts::MakeFrameRow(*mResults, index, frame, timeBase, mAnalyzerId, allocator);
            bytes += AnalyzerResultTexts::FrameRowBytes(row);
            rows->mDocument.PushBack(row, allocator);
        } catch (const std::out_of_range&) {
        }
    }
    mFramesPublished = std::max(mFramesPublished, index);
    return rows;
}

void AnalyzerNodeInternals::QueueUnpublishedRows() {
    if (mResultStorage == nullptr) {
        return;
    }
    const uint64_t count = mResultStorage->GetNumFrames();
    while (mFramesPublished < count) {
        std::shared_ptr<JsonData> rows = BuildFrameRows(count);
        if (rows == nullptr) {
            return;
        }
        if (rows->mDocument.Empty()) {
            continue;
        }
        const auto bytes = static_cast<int64_t>(rows->mDocument.GetAllocator().Capacity());
        if (mMemoryCallback) {
            mMemoryCallback(bytes);
        }
        mWaitingRows.push_back(WaitingRows{std::move(rows), bytes});
    }
}

void AnalyzerNodeInternals::DropWaitingRows() {
    for (const WaitingRows& waiting : mWaitingRows) {
        if (mMemoryCallback) {
            mMemoryCallback(-waiting.mMemoryBytes);
        }
    }
    mWaitingRows.clear();
}

} // namespace Tervan::Graph::Detail
