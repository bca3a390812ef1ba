#pragma once

#include "analyzer_node/AnalyzerCallThread.h"
#include "analyzer_node/AnalyzerInstance.h"
#include "graph/engine/Data.h"

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// The thread that runs one analyzer's simulation generator (BuildSimulationChannels), one step at a time (see
// AnalyzerCallThread): a generator that is slow, or never returns, holds up neither the node's passes nor its requests.
class SimulationThread : public AnalyzerCallThread {
public:
    // What a step asks the generator for; `mRun` tells the node's simulations apart.
    struct StepRequest {
        uint64_t mTargetSample = 0;
        uint32_t mSampleRate = 0;
        uint64_t mRun = 0;
    };
    // A step made: for each descriptor position below 16 that the generator returned, its new samples as a chunk.
    struct Step {
        uint64_t mRun = 0;
        std::vector<std::pair<size_t, std::shared_ptr<const Data>>> mChunks;
        // The generator threw: the step has no chunks. What it threw, when it was a std::exception.
        bool mFailed = false;
        std::optional<std::string> mWhat;
    };

    static constexpr size_t kChannelCount = 16;

    // Starts the thread. `onStepMade` runs on the thread after each step made, and must only queue work: the node may
    // be gone.
    SimulationThread(std::shared_ptr<AnalyzerInstance> instance, std::function<void()> onStepMade)
        : AnalyzerCallThread(std::move(instance), std::move(onStepMade)) {}

    // Hands the thread a step to make. False, and nothing is asked, while a step is being made or waits to be taken.
    bool RequestStep(const StepRequest& request) {
        return Request("BuildSimulationChannels",
                       [request](Context& context) -> std::any { return MakeStep(context, request); });
    }
    // Whether a step made waits to be taken.
    bool HasStep() const { return HasResult(); }
    // The step made, once (an empty one, of no simulation, for a call that made nothing).
    std::optional<Step> TakeStep() { return TakeAs<Step>(); }

private:
    // One call of the generator, its descriptors turned into chunks and cleared.
    static Step MakeStep(Context& context, const StepRequest& request);
};

} // namespace Tervan::Graph
