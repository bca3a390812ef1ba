#pragma once

#include "analyzer_node/AnalyzerInstance.h"
#include "tervan_base/diagnostics/AlternateSignalStack.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace Tervan::Graph {

// A thread of the node's own that makes the host's calls into one analyzer, one at a time, away from the node's passes
// and requests: a call that is slow, or never returns, holds up neither. A call is asked for only while none is being
// made and no result waits to be taken, so calls never queue up behind one that runs. The thread keeps a share of the
// analyzer's instance while it lives, so a call that has not returned when the node lets go of the analyzer keeps the
// analyzer and its library; once the call returns, the thread ends and, when its share is the last, destroys the
// analyzer.
//
// A call is a function of the instance that returns `Result`; it is destroyed, with whatever it holds (a use of the
// analyzer's results), before its result can be taken. A call that throws makes a default `Result`.
template <typename Result>
class AnalyzerCallThread {
public:
    using Call = std::function<Result(AnalyzerInstance&)>;
    using Clock = std::chrono::steady_clock;

    // Starts the thread. `onMade` runs on the thread after each call made, and must only queue work: the node may be
    // gone.
    AnalyzerCallThread(std::shared_ptr<AnalyzerInstance> instance, std::function<void()> onMade)
        : mThread(&AnalyzerCallThread::Run, std::move(instance), mShared, std::move(onMade)), mThreadId(mThread.get_id()) {}

    // Ends the thread without waiting: joins it when no call is being made, and otherwise leaves it to end once the
    // call returns.
    ~AnalyzerCallThread() {
        RequestStop();
        bool ended = false;
        {
            std::lock_guard lock(mShared->mMutex);
            // A thread that makes no call ends at once: waiting for it costs nothing.
            ended = mShared->mEnded || !mShared->mBusy;
        }
        if (!mThread.joinable()) {
            return;
        }
        if (ended) {
            mThread.join();
        } else {
            // The thread holds everything it uses.
            mThread.detach();
        }
    }

    AnalyzerCallThread(const AnalyzerCallThread&) = delete;
    AnalyzerCallThread& operator=(const AnalyzerCallThread&) = delete;

    // Hands the thread a call to make. False, and nothing is asked (`call` is destroyed), while a call is being made,
    // a result waits to be taken, or the thread is stopping.
    bool Request(Call call) {
        {
            std::lock_guard lock(mShared->mMutex);
            if (!mShared->mStopping && !mShared->mBusy && !mShared->mResult) {
                mShared->mRequest = std::move(call);
                mShared->mBusy = true;
                mShared->mChanged.notify_all();
                return true;
            }
        }
        return false;
    }

    std::thread::id ThreadId() const { return mThreadId; }

    // Whether a call is being made (asked for and not yet made).
    bool IsBusy() const {
        std::lock_guard lock(mShared->mMutex);
        return mShared->mBusy;
    }
    // Whether a result waits to be taken.
    bool HasResult() const {
        std::lock_guard lock(mShared->mMutex);
        return mShared->mResult.has_value();
    }
    // The result made, once.
    std::optional<Result> Take() {
        std::lock_guard lock(mShared->mMutex);
        return std::exchange(mShared->mResult, std::nullopt);
    }

    // No call begins from now on: one asked for and not begun is dropped. Does not wait.
    void RequestStop() {
        std::optional<Call> dropped;
        {
            std::lock_guard lock(mShared->mMutex);
            mShared->mStopping = true;
            if (mShared->mRequest) {
                dropped = std::exchange(mShared->mRequest, std::nullopt);
                mShared->mBusy = false;
            }
            mShared->mChanged.notify_all();
        }
        // Destroyed outside the lock: it may hold a use of the results, whose end takes the instance's lock.
        dropped.reset();
    }

    // Waits, at most until `deadline`, for the thread to end once stopped (RequestStop): true when it has ended (it is
    // then joined), false while a call still runs.
    bool Wait(Clock::time_point deadline) {
        {
            std::unique_lock lock(mShared->mMutex);
            if (!mShared->mChanged.wait_until(lock, deadline, [this] { return mShared->mEnded; })) {
                return false;
            }
        }
        if (mThread.joinable()) {
            mThread.join();
        }
        return true;
    }

private:
    // What the thread shares with this object; the thread keeps it as long as it runs.
    struct Shared {
        // Guards the members below; a leaf.
        std::mutex mMutex;
        std::condition_variable mChanged;
        std::optional<Call> mRequest;
        bool mBusy = false;
        std::optional<Result> mResult;
        bool mStopping = false;
        bool mEnded = false;
    };

    static void Run(std::shared_ptr<AnalyzerInstance> instance,
                    std::shared_ptr<Shared> shared,
                    std::function<void()> onMade) noexcept {
        const AlternateSignalStack signalStack;
        for (;;) {
            std::optional<Call> call;
            {
                std::unique_lock lock(shared->mMutex);
                shared->mChanged.wait(lock, [&shared] { return shared->mStopping || shared->mRequest.has_value(); });
                if (shared->mStopping) {
                    break;
                }
                call = std::exchange(shared->mRequest, std::nullopt);
            }
            std::optional<Result> result;
            try {
                result.emplace((*call)(*instance));
            } catch (...) {
                result.emplace();
            }
            // What the call held (a use of the results) ends before its result shows.
            call.reset();
            {
                std::lock_guard lock(shared->mMutex);
                shared->mResult = std::move(result);
                shared->mBusy = false;
                shared->mChanged.notify_all();
                if (shared->mStopping) {
                    break;
                }
            }
            if (onMade) {
                onMade();
            }
        }
        // The last share destroys the analyzer here, before the thread counts as ended.
        instance.reset();
        std::lock_guard lock(shared->mMutex);
        shared->mEnded = true;
        shared->mChanged.notify_all();
    }

    const std::shared_ptr<Shared> mShared = std::make_shared<Shared>();
    std::thread mThread;
    const std::thread::id mThreadId;
};

} // namespace Tervan::Graph
