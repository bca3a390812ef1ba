#pragma once

#include "analyzer_node/AnalyzerInstance.h"
#include "graph/engine/TeardownDeadlineProvider.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Tervan::Graph {

// The thread of one analysis. It runs the analyzer's loop (the plug-in's RunAnalysis) over a share of the analyzer's
// instance and lets go of that share when the loop returns, so the instance outlives the loop, and the thread itself
// gives the analyzer back to its plug-in when the node has let go of it meanwhile. A loop that ignores the stop request
// is waited for no longer than a grace period: it is left to end by itself.
class AnalysisThread {
public:
    // How long a stop waits for the loop before leaving it running.
    static constexpr std::chrono::seconds kStopGrace = TeardownDeadlineProvider::kGrace;

    // Starts the thread. `subject` names the analyzer in the lines logged when its loop fails or is left running
    // ("analyzer "Name" in
    // session 2 node 5").
    AnalysisThread(std::shared_ptr<AnalyzerInstance> instance, std::string subject);
    // Joins the thread when it has ended; otherwise leaves it running.
    ~AnalysisThread();

    AnalysisThread(const AnalysisThread&) = delete;
    AnalysisThread& operator=(const AnalysisThread&) = delete;

    // Whether the loop has not returned yet.
    bool IsRunning() const;
    // Whether the caller is this analysis's thread.
    bool IsCallingThread() const { return std::this_thread::get_id() == mThreadId; }
    // Requests the analyzer's stop without waiting (see AnalyzerInstance::RequestStop).
    void RequestStop() { mInstance->RequestStop(); }
    // Whether a stop was requested (Stop, or AnalyzerInstance::RequestStop).
    bool IsStopRequested() const { return mInstance->WasStopRequested(); }

    // Requests the analyzer's stop (which only sets the SDK's stop request) and waits for the thread to end, at most
    // until `deadline` (a grace period from the request that stops it). True when it has ended; it is then joined.
    // Otherwise it is left running, which is logged; a thread once left running is not waited for again.
    bool Stop(std::chrono::steady_clock::time_point deadline);

    // Waits, at most until `deadline`, for the thread to end once its stop was requested, saying nothing: true when it
    // has ended (it is then joined). A thread once left running is not waited for again.
    bool Wait(std::chrono::steady_clock::time_point deadline);

    // Runs `onEnd` on the thread once it has ended, or here at once when it already has. Replaces an earlier one.
    void WhenEnded(std::function<void()> onEnd);

private:
    // What the thread shares with this object; the thread keeps it as long as it runs.
    struct Ending {
        // Guards mEnded and mOnEnd; a leaf.
        std::mutex mMutex;
        std::condition_variable mCondition;
        bool mEnded = false;
        std::function<void()> mOnEnd;
    };

    static void Run(std::shared_ptr<AnalyzerInstance> instance,
                    std::shared_ptr<Ending> ending,
                    std::string subject) noexcept;

    const std::shared_ptr<AnalyzerInstance> mInstance;
    const std::string mSubject;
    const std::shared_ptr<Ending> mEnding = std::make_shared<Ending>();
    bool mLeftRunning = false;
    std::thread mThread;
    // Set before anything can ask (the node publishes the object only once it is constructed).
    std::thread::id mThreadId;
};

} // namespace Tervan::Graph
