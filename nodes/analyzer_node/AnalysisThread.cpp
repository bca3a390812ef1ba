/*
 * Runs an analyzer's loop on its own thread and lets the owner stop it, wait for it or abandon it.
 * Run shares only the instance and the Ending with the object, so it can outlive the object. Its
 * last steps are to release the instance, set mEnded, wake the waiters and call the end callback.
 */
#include "analyzer_node/AnalysisThread.h"

#include "analyzer/Analyzer.h"
#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <exception>
#include <string>
#include <utility>

namespace Tervan::Graph {

// Members are initialised in declaration order, so mEnding exists before mThread starts and copies
// it.
AnalysisThread::AnalysisThread(std::shared_ptr<AnalyzerInstance> instance, std::string subject)
    : mInstance(std::move(instance)),
      mSubject(std::move(subject)),
      mThread(&AnalysisThread::Run, mInstance, mEnding, mSubject) {
    mThreadId = mThread.get_id();
}

AnalysisThread::~AnalysisThread() {
    if (!mThread.joinable()) {
        return;
    }
    bool ended = false;
    {
        std::lock_guard lock(mEnding->mMutex);
        ended = mEnding->mEnded;
    }
    // The end callback runs on this thread with mEnded already set and may destroy this object; a
    // thread joining itself would throw out of the destructor.
    if (ended && mThread.get_id() != std::this_thread::get_id()) {
        mThread.join();
    } else {
        // The thread holds everything it uses, the instance and its ending included.
        mThread.detach();
    }
}

void AnalysisThread::Run(std::shared_ptr<AnalyzerInstance> instance,
                         std::shared_ptr<Ending> ending,
                         std::string subject) noexcept {
    const AlternateSignalStack signalStack;
    // Anything the plug-in's loop throws besides the SDK's own stop ends only the analysis.
    try {
        instance->GetAnalyzer().InitialWorkerThread();
    } catch (const std::exception& error) {
        TERVAN_LOG("Analysis of " + subject + " ended with an error: " + DiagnosticText::FromClient(error.what()));
    } catch (...) {
        TERVAN_LOG("Analysis of " + subject + " ended with an unknown error");
    }
    // The last share destroys the analyzer here, before the thread counts as ended.
    instance.reset();
    // Moved out under the lock but called after it is released, so the callback may use methods
    // that take the same mutex, such as IsRunning.
    std::function<void()> onEnd;
    {
        std::lock_guard lock(ending->mMutex);
        ending->mEnded = true;
        onEnd = std::move(ending->mOnEnd);
        ending->mCondition.notify_all();
    }
    if (onEnd) {
        onEnd();
    }
}

bool AnalysisThread::IsRunning() const {
    std::lock_guard lock(mEnding->mMutex);
    return !mEnding->mEnded;
}

bool AnalysisThread::Stop(std::chrono::steady_clock::time_point deadline) {
    mInstance->RequestStop();
    // Read before Wait, which sets mLeftRunning on a timeout, so repeated stops log the line once.
    const bool waited = !mLeftRunning;
    if (Wait(deadline)) {
        return true;
    }
    if (waited) {
        TERVAN_LOG("Analysis of " + mSubject + " did not stop within " + std::to_string(kStopGrace.count()) +
                   " s: it is left running until it returns");
    }
    return false;
}

bool AnalysisThread::Wait(std::chrono::steady_clock::time_point deadline) {
    {
        // A thread that has had its grace period once is not waited for again.
        std::unique_lock lock(mEnding->mMutex);
        // The default time point normally lies in the past, so only the predicate is checked: a
        // thread left running earlier that has ended since is still joined.
        if (!mEnding->mCondition.wait_until(lock, mLeftRunning ? std::chrono::steady_clock::time_point() : deadline,
                                            [this] { return mEnding->mEnded; })) {
            mLeftRunning = true;
            return false;
        }
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    return true;
}

void AnalysisThread::WhenEnded(std::function<void()> onEnd) {
    {
        std::lock_guard lock(mEnding->mMutex);
        // Run sets mEnded and takes the callback under this mutex, so a callback is neither missed
        // nor run twice.
        if (!mEnding->mEnded) {
            mEnding->mOnEnd = std::move(onEnd);
            return;
        }
    }
    onEnd();
}

} // namespace Tervan::Graph
