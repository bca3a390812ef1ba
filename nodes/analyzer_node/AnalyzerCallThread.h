#pragma once

#include "analyzer_node/AnalyzerInstance.h"

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace Tervan::Graph {

// A thread of the node's own on which it makes its calls into one analyzer, away from the node's passes and requests,
// so that a call that is slow, or never returns, holds up neither: the analysis loop (one call, RunAnalysis), the
// generator's steps and the text functions' jobs each run on one. A call is asked for only while none is being made and
// no result waits to be taken, so calls never queue up behind one that runs.
//
// The thread keeps a share of the analyzer's instance while it lives. Once asked to stop, it begins no call of the
// plug-in's: a call asked for and not begun is dropped, and a call being made ends at its next call into the plug-in
// (see Context::CheckStop), so that only the call in flight returns; then the thread ends, and when its share is the
// last it destroys the analyzer. A stop waits for the thread at most until a deadline; one that has not ended by then
// is left to its call, and a thread whose wait once ran out is not waited for again.
//
// A call may also be ended on its own (AbandonCall): it then ends at its next call into the plug-in as at a stop, and
// the thread goes on.
//
// A call returns its result as a std::any; one that throws (or stops) makes an empty one. It is destroyed, with
// whatever it holds (a use of the analyzer's results), before its result can be taken.
class AnalyzerCallThread {
    // What the thread shares with this object (below).
    struct Shared;

public:
    using Clock = std::chrono::steady_clock;

    // Thrown by Context::CheckStop: the call ends there, making nothing.
    struct Stopped {};

    // What a call is given.
    class Context {
    public:
        AnalyzerInstance& Instance() const { return mInstance; }
        // Before each call into the plug-in: throws Stopped once the thread has been asked to stop, or the call to end,
        // so that no call of the plug-in's begins after that.
        void CheckStop() const;
        // Makes one call into the plug-in, `call`, after CheckStop: the thread shows it in flight while it runs, and
        // counts it made once it has returned (see Progress).
        void MakeCall(const std::function<void()>& call) const;
        // How many calls into the plug-in the call being made means to make (see Progress).
        void Plan(uint64_t calls) const;

    private:
        friend class AnalyzerCallThread;
        Context(AnalyzerInstance& instance, Shared& shared, std::function<int64_t()> now)
            : mInstance(instance), mShared(shared), mNow(std::move(now)) {}

        AnalyzerInstance& mInstance;
        Shared& mShared;
        const std::function<int64_t()> mNow;
    };

    // How far the call being made has got: its calls into the plug-in returned, how many it means to make (when it
    // said), and since when the one in flight has run (by the time given to the thread), when one is.
    struct CallProgress {
        const char* mFunction = nullptr;
        uint64_t mMade = 0;
        std::optional<uint64_t> mPlanned;
        std::optional<int64_t> mInFlightSince;
    };

    using Call = std::function<std::any(Context&)>;

    // Starts the thread. `onMade` runs on the thread after each call made while it is not stopping, and must only
    // queue work: the node may be gone. `onStop` runs, once, on the thread that asks the thread to stop first (the
    // loop's stop request to the analyzer). `now` tells the time of the calls in flight (in nanoseconds), when given.
    AnalyzerCallThread(std::shared_ptr<AnalyzerInstance> instance,
                       std::function<void()> onMade,
                       std::function<void(AnalyzerInstance&)> onStop = {},
                       std::function<int64_t()> now = {});
    // Asks the thread to stop without waiting: joins it when no call is being made (it then ends at once), and
    // otherwise leaves it to end once the call returns.
    ~AnalyzerCallThread();

    AnalyzerCallThread(const AnalyzerCallThread&) = delete;
    AnalyzerCallThread& operator=(const AnalyzerCallThread&) = delete;

    // Hands the thread a call of the plug-in's function `function` (a literal, which names the call while it is being
    // made). False, and nothing is asked (`call` is destroyed), while a call is being made, a result waits to be taken,
    // or the thread is stopping.
    bool Request(const char* function, Call call);

    std::thread::id ThreadId() const { return mThreadId; }
    bool IsCallingThread() const { return std::this_thread::get_id() == mThreadId; }

    // Whether a call is being made (asked for and not yet made).
    bool IsBusy() const;
    // The function of the call being made; null when none is.
    const char* CallBeingMade() const;
    // How far the call being made has got; empty when none is being made.
    std::optional<CallProgress> Progress() const;
    // Whether a result waits to be taken.
    bool HasResult() const;
    // The result made, once: empty when none waits, an empty std::any for a call that made nothing.
    std::optional<std::any> Take();
    // The same as a `Result`: a default one for a call that made nothing.
    template <typename Result>
    std::optional<Result> TakeAs() {
        std::optional<std::any> made = Take();
        if (!made) {
            return std::nullopt;
        }
        auto* result = std::any_cast<Result>(&*made);
        return result != nullptr ? std::move(*result) : Result();
    }

    // The call being made, if any, ends at its next call into the plug-in, making nothing (an empty result), while the
    // thread goes on with the calls asked for after it. Does not wait.
    void AbandonCall();

    // No call begins from now on: one asked for and not begun is dropped, and one being made ends at its next call
    // into the plug-in. Does not wait.
    void RequestStop();
    bool IsStopping() const { return mShared->mStopping.load(); }
    // Once stopped: waits, at most until `deadline`, for the thread to end. True when it has ended (it is then
    // joined). False when it still runs; it is then left to its call, and every later wait returns false at once.
    bool Wait(Clock::time_point deadline);
    // Whether a wait has run out on the thread.
    bool WasLeft() const;
    bool HasEnded() const;

    // Runs `onIdle` once, on the thread, when the call being made has returned; here, at once, when none is being made.
    // Replaces one set before.
    void WhenIdle(std::function<void()> onIdle);

private:
    // What the thread shares with this object; the thread keeps it as long as it runs.
    struct Shared {
        // Guards the members below but the atomics; a leaf.
        mutable std::mutex mMutex;
        std::condition_variable mChanged;
        std::optional<Call> mRequest;
        // The function of the call asked for and not yet made.
        const char* mBusy = nullptr;
        std::optional<std::any> mResult;
        std::function<void()> mOnIdle;
        bool mEnded = false;
        bool mLeft = false;
        // Of the call being made: its calls into the plug-in returned, those it means to make, and when the one in
        // flight began.
        uint64_t mMade = 0;
        std::optional<uint64_t> mPlanned;
        std::optional<int64_t> mInFlightSince;
        // Set with mMutex; read without it between the plug-in's calls. mAbandoned is of the call being made only.
        std::atomic<bool> mStopping{false};
        std::atomic<bool> mAbandoned{false};
    };

    static void Run(std::shared_ptr<AnalyzerInstance> instance,
                    std::shared_ptr<Shared> shared,
                    std::function<void()> onMade,
                    std::function<int64_t()> now) noexcept;

    const std::shared_ptr<Shared> mShared = std::make_shared<Shared>();
    // For onStop only: this object holds no share of the analyzer.
    const std::weak_ptr<AnalyzerInstance> mInstance;
    std::function<void(AnalyzerInstance&)> mOnStop;
    std::thread mThread;
    const std::thread::id mThreadId;
};

} // namespace Tervan::Graph
