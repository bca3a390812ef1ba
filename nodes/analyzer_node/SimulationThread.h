#pragma once

#include "analyzer_node/AnalyzerInstance.h"
#include "graph/engine/Data.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// The thread that runs one analyzer's simulation generator (BuildSimulationChannels), one step at a time, away from
// the node's passes and requests: a generator that is slow, or never returns, holds up neither. A step is asked for
// only while none is being made or waits to be taken, so steps never queue up behind a call that runs. The thread
// keeps a share of the analyzer's instance while it lives, so a step that has not returned when the node lets go of
// the analyzer keeps the analyzer and its library; once the call returns, the thread ends and, when its share is the
// last, destroys the analyzer.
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
    SimulationThread(std::shared_ptr<AnalyzerInstance> instance, std::function<void()> onStepMade);
    // Ends the thread without waiting: joins it when no step is being made, and otherwise leaves it to end once the
    // call returns.
    ~SimulationThread();

    SimulationThread(const SimulationThread&) = delete;
    SimulationThread& operator=(const SimulationThread&) = delete;

    // Hands the thread a step to make. False, and nothing is asked, while a step is being made or waits to be taken.
    bool RequestStep(const StepRequest& request);
    // Whether a step is being made (asked for and not yet made).
    bool IsBusy() const;
    // Whether a step made waits to be taken.
    bool HasStep() const;
    // The step made, once.
    std::optional<Step> TakeStep();
    // Ends the thread once a step that is being made has been made, waiting at most until `deadline`: true when the
    // thread has ended (it is then joined). A step asked for and not begun is dropped.
    bool Stop(std::chrono::steady_clock::time_point deadline);

private:
    // What the thread shares with this object; the thread keeps it as long as it runs.
    struct Shared {
        // Guards the members below; a leaf.
        std::mutex mMutex;
        std::condition_variable mChanged;
        std::optional<StepRequest> mRequest;
        bool mBusy = false;
        std::optional<Step> mStep;
        bool mStopping = false;
        bool mEnded = false;
    };

    static void Run(std::shared_ptr<AnalyzerInstance> instance,
                    std::shared_ptr<Shared> shared,
                    std::function<void()> onStepMade) noexcept;
    // One call of the generator, its descriptors turned into chunks and cleared.
    static Step MakeStep(AnalyzerInstance& instance, const StepRequest& request);

    const std::shared_ptr<Shared> mShared = std::make_shared<Shared>();
    std::thread mThread;
};

} // namespace Tervan::Graph
