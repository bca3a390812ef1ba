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
        return Made(MakeRows(context, rows));
    });
}

bool TextThread::RequestRender(Render render, AnalyzerInstance::ResultsUse use) {
    auto held = std::make_shared<AnalyzerInstance::ResultsUse>(std::move(use));
    return Request("BuildBubbleText", [render = std::move(render), held](Context& context) -> std::any {
        return Made(MakeRender(render, &context));
    });
}

TextThread::RowsMade TextThread::MakeRows(const Context& context, const Rows& rows) {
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
        if (context.Instance().HandedOverResults() != rows.mResults) {
            made.mHandedOver = true;
            break;
        }
        try {
            const Frame frame = rows.mStorage->GetFrame(index);
            // The table text function reads the analyzer's settings: the row's calls see one setting, a settings
            // change coming before or after them. No call begins once the thread is asked to stop: the job ends
            // there, making nothing.
            context.CheckStop();
            AnalyzerCallGate::Call entry =
                context.Instance().Calls().EnterShared("BuildFrameTableText", AnalyzerResultTexts::kFrameRowCalls);
            const AnalyzerResultTexts::CallMaker makeCall = [&context, &entry](const std::function<void()>& call) {
                context.MakeCall([&entry, &call] { entry.Make(call); });
            };
            rapidjson::Value row = AnalyzerResultTexts::MakeFrameRow(
                *rows.mResults, index, frame, rows.mTimeBase, rows.mAnalyzerId, allocator, made.mFailure, makeCall);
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
        // A render cut short makes nothing: the node has answered its request, or answers it without texts. Each
        // bubble's call is an entry of the call gate of its own, so that a settings change waits for one call only.
        renderer.MakeTextCallsThrough(AnalyzerResultRenderer::TextCalls{
            [context](size_t calls) { context->Plan(calls); },
            [context](const std::function<void()>& call) {
                context->CheckStop();
                AnalyzerCallGate::Call entry = context->Instance().Calls().EnterShared("BuildBubbleText");
                context->MakeCall([&entry, &call] { entry.Make(call); });
            }});
    }
    made.mResult = renderer.Render();
    made.mFailure = renderer.GetBubbleTextFailure();
    return made;
}

} // namespace Tervan::Graph
