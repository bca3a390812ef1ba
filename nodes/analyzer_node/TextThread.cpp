#include "analyzer_node/TextThread.h"

#include "analyzer/results/AnalyzerResultsData.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

bool TextThread::RequestRows(Rows rows, AnalyzerInstance::ResultsUse use) {
    // Shared, since a call is copied into a std::function; it ends with the call.
    auto held = std::make_shared<AnalyzerInstance::ResultsUse>(std::move(use));
    return mThread.Request([rows = std::move(rows), held](AnalyzerInstance& instance) -> Made {
        // The table text function reads the analyzer's settings: no settings change runs meanwhile.
        const AnalyzerCallGate::Call call = instance.Calls().EnterShared("BuildFrameTableText");
        return MakeRows(instance, rows);
    });
}

bool TextThread::RequestRender(Render render, AnalyzerInstance::ResultsUse use) {
    auto held = std::make_shared<AnalyzerInstance::ResultsUse>(std::move(use));
    return mThread.Request([render = std::move(render), held](AnalyzerInstance& instance) -> Made {
        const AnalyzerCallGate::Call call = instance.Calls().EnterShared("BuildBubbleText");
        return MakeRender(render, true);
    });
}

TextThread::RowsMade TextThread::MakeRows(AnalyzerInstance& instance, const Rows& rows) {
    RowsMade made;
    made.mTag = rows.mTag;
    made.mRows = std::make_shared<JsonData>();
    made.mRows->mDocument.SetArray();
    auto& allocator = made.mRows->mDocument.GetAllocator();
    // Frames discarded before they were published are skipped, also one discarded while this runs. Once the rows pass
    // their bound the rest wait. A column whose table text function throws is sent as the empty text, and the caller
    // says so once per results: out of the job, the exception would cost the record's rows, and the next job would
    // throw again.
    uint64_t index = rows.mFrom;
    for (;;) {
        index = std::max<uint64_t>(index, rows.mStorage->GetFirstFrame());
        if (index >= rows.mCount || made.mBytes >= rows.mMaxBytes) {
            break;
        }
        // A text function of the plug-in's that handed over other results ends the rows: it may free these.
        if (instance.HandedOverResults() != rows.mResults) {
            made.mHandedOver = true;
            break;
        }
        try {
            const Frame frame = rows.mStorage->GetFrame(index);
            rapidjson::Value row = AnalyzerResultTexts::MakeFrameRow(*rows.mResults, index, frame, rows.mTimeBase,
                                                                     rows.mAnalyzerId, allocator, made.mFailure);
            made.mBytes += AnalyzerResultTexts::FrameRowBytes(row);
            made.mRows->mDocument.PushBack(row, allocator);
        } catch (const std::out_of_range&) {
        }
        ++index;
    }
    made.mReached = std::min(index, rows.mCount);
    return made;
}

TextThread::RenderMade TextThread::MakeRender(const Render& render, bool withTexts) {
    RenderMade made;
    made.mTag = render.mTag;
    made.mRequest = render.mRequest;
    AnalyzerResultRenderer renderer(*render.mResults, render.mTimeBase, *render.mRequest, render.mBound);
    if (!withTexts) {
        renderer.LeaveOutTexts();
    }
    made.mResult = renderer.Render();
    made.mFailure = renderer.GetBubbleTextFailure();
    return made;
}

} // namespace Tervan::Graph
