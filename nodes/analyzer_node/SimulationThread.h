#pragma once

#include "analyzer_node/AnalyzerCallThread.h"
#include "analyzer_node/AnalyzerInstance.h"
#include "graph/engine/Data.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// The thread that runs one analyzer's simulation generator (BuildSimulationChannels), one step at a time (see
// AnalyzerCallThread): a generator that is slow, or never returns, holds up neither the node's passes nor its requests.
class SimulationThread {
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
    };

    static constexpr size_t kChannelCount = 16;

    // Starts the thread. `onStepMade` runs on the thread after each step made, and must only queue work: the node may
    // be gone.
    SimulationThread(std::shared_ptr<AnalyzerInstance> instance, std::function<void()> onStepMade)
        : mThread(std::move(instance), std::move(onStepMade)) {}

    // Hands the thread a step to make. False, and nothing is asked, while a step is being made or waits to be taken.
    bool RequestStep(const StepRequest& request) {
        return mThread.Request([request](AnalyzerInstance& instance) { return MakeStep(instance, request); });
    }
    // Whether a step is being made (asked for and not yet made).
    bool IsBusy() const { return mThread.IsBusy(); }
    // Whether a step made waits to be taken.
    bool HasStep() const { return mThread.HasResult(); }
    // The step made, once.
    std::optional<Step> TakeStep() { return mThread.Take(); }
    // No step begins from now on; one asked for and not begun is dropped. Does not wait.
    void RequestStop() { mThread.RequestStop(); }
    // Once stopped: waits at most until `deadline` for a step being made; true when the thread has ended.
    bool Wait(std::chrono::steady_clock::time_point deadline) { return mThread.Wait(deadline); }

private:
    // One call of the generator, its descriptors turned into chunks and cleared.
    static Step MakeStep(AnalyzerInstance& instance, const StepRequest& request);

    AnalyzerCallThread<Step> mThread;
};

} // namespace Tervan::Graph
