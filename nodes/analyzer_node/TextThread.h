#pragma once

#include "analyzer_node/AnalyzerCallThread.h"
#include "analyzer_node/AnalyzerInstance.h"
#include "analyzer_node/AnalyzerResultRenderer.h"
#include "analyzer_node/AnalyzerResultTexts.h"
#include "analyzer_node/SampleTimeBase.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "graph/records/JsonData.h"
#include "tervan_base/time/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

class AnalyzerResults;
class AnalyzerResultsData;

namespace Tervan::Graph {

// The thread on which the node calls one analyzer's text functions (BuildFrameTableText for frame rows,
// BuildBubbleText for render answers), one job at a time (see AnalyzerCallThread): a text function that is slow, or
// never returns, holds up neither the node's passes nor its requests. A pass hands it a job and pushes what it made.
// A job holds a use of the results it reads for as long as it runs. It makes many calls (five a row, one a bubble),
// each row's and each bubble's a shared entry of the analyzer's call gate (the text functions read the settings): a
// settings change comes in between two rows, or two bubbles, and a row's five texts are made under one setting. Once
// the thread is asked to stop, or the job to end (AbandonCall), the job ends at its next call and makes nothing.
class TextThread : public AnalyzerCallThread {
public:
    // Rows for the frames from `mFrom` (or the first one kept) below `mCount`, until their JSON passes about
    // `mMaxBytes`.
    struct Rows {
        // The caller's name for the results set, given back with the rows: results freed and made anew may come at
        // the same address.
        uint64_t mTag = 0;
        AnalyzerResults* mResults = nullptr;
        AnalyzerResultsData* mStorage = nullptr;
        // Without a channel bound the frames have no times: they are placed at the zero time.
        SampleTimeBase mTimeBase;
        std::string mAnalyzerId;
        uint64_t mFrom = 0;
        uint64_t mCount = 0;
        size_t mMaxBytes = 0;
    };
    struct RowsMade {
        uint64_t mTag = 0;
        std::shared_ptr<JsonData> mRows;
        // The frame after the last one the rows went past (built, or discarded meanwhile).
        uint64_t mReached = 0;
        size_t mBytes = 0;
        // A text function handed over other results: the rows stop there, as the plug-in may free these.
        bool mHandedOver = false;
        std::optional<AnalyzerResultTexts::TextFailure> mFailure;
    };
    // An answer to a render request.
    struct Render {
        uint64_t mTag = 0;
        AnalyzerResults* mResults = nullptr;
        SampleTimeBase mTimeBase;
        std::shared_ptr<const LegacyAnalyzer::RenderRequestData> mRequest;
        AnalyzerResultRenderer::BoundChannels mBound;
    };
    struct RenderMade {
        uint64_t mTag = 0;
        std::shared_ptr<const LegacyAnalyzer::RenderRequestData> mRequest;
        // Null when the answer would pass its bound.
        std::shared_ptr<LegacyAnalyzer::RenderResultData> mResult;
        std::optional<AnalyzerResultTexts::TextFailure> mFailure;
    };
    // Nothing: a job that failed as a whole.
    using Made = std::variant<std::monostate, RowsMade, RenderMade>;

    // Starts the thread. `onMade` runs on the thread after each job, and must only queue work: the node may be gone.
    // `clock` times the calls in flight (see Progress).
    TextThread(std::shared_ptr<AnalyzerInstance> instance,
               std::function<void()> onMade,
               std::shared_ptr<Tervan::Clock> clock)
        : AnalyzerCallThread(
              std::move(instance), std::move(onMade), {}, [clock = std::move(clock)] { return clock->Now(); }) {}

    // Hands the thread a job over results that `use` registers for it. False, and nothing is asked, while a job runs
    // or what one made waits to be taken.
    bool RequestRows(Rows rows, AnalyzerInstance::ResultsUse use);
    bool RequestRender(Render render, AnalyzerInstance::ResultsUse use);

    // Whether what a job made waits to be taken.
    bool HasMade() const { return HasResult(); }
    // What a job made, once.
    std::optional<Made> TakeMade() { return TakeAs<Made>(); }

    // A render's answer from `render`, on the caller's thread, which must hold a use of the results: without texts when
    // `context` is null, else with its bubbles' texts from the plug-in, each call made through the context (and the
    // number of calls planned told to it) in an entry of the call gate of its own.
    static RenderMade MakeRender(const Render& render, const Context* context);

private:
    static RowsMade MakeRows(const Context& context, const Rows& rows);
};

} // namespace Tervan::Graph
