#include "analyzer_node/TextThread.h"

#include "analyzer/results/AnalyzerResultsData.h"

#include <algorithm>
#include <any>
#include <functional>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

bool TextThread::RequestRows(Rows rows, AnalyzerInstance::ResultsUse use) {
    // Shared, since a call is copied into a std::function; it ends with the call.
    auto held = std::make_shared<AnalyzerInstance::ResultsUse>(std::move(use));
    return Request("BuildFrameTableText", [rows = std::move(rows), held](Context& context) -> std::any {
        // The table text function reads the analyzer's settings: no settings change runs meanwhile.
        const AnalyzerCallGate::Call call = context.Instance().Calls().EnterShared("BuildFrameTableText");
        return Made(MakeRows(context, rows));
    });
}

bool TextThread::RequestRender(Render render, AnalyzerInstance::ResultsUse use) {
    auto held = std::make_shared<AnalyzerInstance::ResultsUse>(std::move(use));
    return Request("BuildBubbleText", [render = std::move(render), held](Context& context) -> std::any {
        const AnalyzerCallGate::Call call = context.Instance().Calls().EnterShared("BuildBubbleText");
        return Made(MakeRender(render, &context));
    });
}

TextThread::RowsMade TextThread::MakeRows(const Context& context, const Rows& rows) {
    RowsMade made;
    made.mTag = rows.mTag;
    made.mRows = std::make_shared<JsonData>();
    made.mRows->mDocument.SetArray();
    auto& allocator = made.mRows->mDocument.GetAllocator();
    // No text call begins once the thread is asked to stop: the job ends there, making nothing.
    const std::function<void()> beforeEachCall = [&context] { context.CheckStop(); };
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
        if (context.Instance().HandedOverResults() != rows.mResults) {
            made.mHandedOver = true;
            break;
        }
        try {
            const Frame frame = rows.mStorage->GetFrame(index);
            rapidjson::Value row =
                AnalyzerResultTexts::MakeFrameRow(*rows.mResults, index, frame, rows.mTimeBase, rows.mAnalyzerId,
                                                  allocator, made.mFailure, beforeEachCall);
            made.mBytes += AnalyzerResultTexts::FrameRowBytes(row);
            made.mRows->mDocument.PushBack(row, allocator);
        } catch (const std::out_of_range&) {
        }
        ++index;
    }
    made.mReached = std::min(index, rows.mCount);
    return made;
}

TextThread::RenderMade TextThread::MakeRender(const Render& render, const Context* context) {
    RenderMade made;
    made.mTag = render.mTag;
    made.mRequest = render.mRequest;
    AnalyzerResultRenderer renderer(*render.mResults, render.mTimeBase, *render.mRequest, render.mBound);
    if (context == nullptr) {
        renderer.LeaveOutTexts();
    } else {
        // A render cut short makes nothing: the node answers its request as it answers one whose texts are overdue.
        renderer.BeforeEachTextCall([context] { context->CheckStop(); });
    }
    made.mResult = renderer.Render();
    made.mFailure = renderer.GetBubbleTextFailure();
    return made;
}

} // namespace Tervan::Graph
