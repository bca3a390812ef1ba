/*
 * Makes calls into an analyzer one at a time on a dedicated thread, with all shared state in a
 * block that both sides keep alive. Request stores a call and marks it busy, Run picks it up and
 * executes it with a Context, and the result then blocks further requests until Take removes it.
 * Stopping and abandoning are flags that the call meets at its next CheckStop. When Run leaves its
 * loop it releases the instance before it sets mEnded.
 */
#include "analyzer_node/AnalyzerCallThread.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"

#include <utility>

namespace Tervan::Graph {

void AnalyzerCallThread::Context::CheckStop() const {
    // Both flags are atomics, so this check before each call needs no lock. The exception is
    // caught in Run, which turns it into an empty result.
    if (mShared.mStopping.load() || mShared.mAbandoned.load()) {
        throw Stopped();
    }
}

void AnalyzerCallThread::Context::MakeCall(const std::function<void()>& call) const {
    CheckStop();
    // Runs on a throw too, so a failed call also counts as made. With 5 planned and 2 returned,
    // Progress shows 2 of 5 while the third is in flight.
    struct Returned {
        ~Returned() {
            std::lock_guard lock(shared.mMutex);
            shared.mInFlightSince.reset();
            ++shared.mMade;
        }
        Shared& shared;
    };
    // The clock is read before the lock is taken, so the given function never runs under mMutex.
    // Without a clock the start is 0, which still shows a call in flight.
    const int64_t now = mNow ? mNow() : 0;
    {
        std::lock_guard lock(mShared.mMutex);
        mShared.mInFlightSince = now;
    }
    const Returned returned{mShared};
    call();
}

void AnalyzerCallThread::Context::Plan(uint64_t calls) const {
    std::lock_guard lock(mShared.mMutex);
    mShared.mPlanned = calls;
}

// mInstance is declared before mThread, so the weak reference is made before the shared pointer is
// moved into the thread.
AnalyzerCallThread::AnalyzerCallThread(std::shared_ptr<AnalyzerInstance> instance,
                                       std::function<void()> onMade,
                                       std::function<void(AnalyzerInstance&)> onStop,
                                       std::function<int64_t()> now)
    : mInstance(instance),
      mOnStop(std::move(onStop)),
      mThread(&AnalyzerCallThread::Run, std::move(instance), mShared, std::move(onMade), std::move(now)),
      mThreadId(mThread.get_id()) {}

AnalyzerCallThread::~AnalyzerCallThread() {
    RequestStop();
    bool ended = false;
    {
        std::lock_guard lock(mShared->mMutex);
        // A thread that makes no call ends at once: waiting for it costs nothing.
        ended = mShared->mEnded || mShared->mBusy == nullptr;
    }
    if (!mThread.joinable()) {
        return;
    }
    if (ended && !IsCallingThread()) {
        mThread.join();
    } else {
        // The thread holds everything it uses.
        mThread.detach();
    }
}

bool AnalyzerCallThread::Request(const char* function, Call call) {
    std::lock_guard lock(mShared->mMutex);
    // mBusy covers the time from the request to the result, and mResult the time from there to
    // Take, so a new call can never overwrite a result that nobody has taken.
    if (mShared->mStopping.load() || mShared->mBusy != nullptr || mShared->mResult) {
        return false;
    }
    mShared->mRequest = std::move(call);
    mShared->mBusy = function;
    mShared->mMade = 0;
    mShared->mPlanned.reset();
    mShared->mInFlightSince.reset();
    mShared->mAbandoned.store(false);
    mShared->mChanged.notify_all();
    return true;
}

bool AnalyzerCallThread::IsBusy() const {
    return CallBeingMade() != nullptr;
}

const char* AnalyzerCallThread::CallBeingMade() const {
    std::lock_guard lock(mShared->mMutex);
    return mShared->mBusy;
}

std::optional<AnalyzerCallThread::CallProgress> AnalyzerCallThread::Progress() const {
    std::lock_guard lock(mShared->mMutex);
    if (mShared->mBusy == nullptr) {
        return std::nullopt;
    }
    return CallProgress{mShared->mBusy, mShared->mMade, mShared->mPlanned, mShared->mInFlightSince};
}

bool AnalyzerCallThread::HasResult() const {
    std::lock_guard lock(mShared->mMutex);
    return mShared->mResult.has_value();
}

std::optional<std::any> AnalyzerCallThread::Take() {
    std::lock_guard lock(mShared->mMutex);
    return std::exchange(mShared->mResult, std::nullopt);
}

void AnalyzerCallThread::AbandonCall() {
    std::lock_guard lock(mShared->mMutex);
    // Set only for a call being made: a flag raised while idle would have no call to end.
    if (mShared->mBusy != nullptr) {
        mShared->mAbandoned.store(true);
    }
}

void AnalyzerCallThread::RequestStop() {
    std::optional<Call> dropped;
    bool first = false;
    {
        std::lock_guard lock(mShared->mMutex);
        first = !mShared->mStopping.exchange(true);
        // A request still here was not picked up by Run, so mBusy is cleared with it and the
        // thread counts as idle. A call already picked up keeps mBusy until it returns.
        if (mShared->mRequest) {
            dropped = std::exchange(mShared->mRequest, std::nullopt);
            mShared->mBusy = nullptr;
        }
        mShared->mChanged.notify_all();
    }
    // Destroyed outside the lock: it may hold a use of the results, whose end takes the instance's lock.
    dropped.reset();
    // Called without the lock and by the first request only. The weak reference is empty once the
    // thread has released the last share, and there is then nothing to stop.
    if (first && mOnStop) {
        if (const auto instance = mInstance.lock()) {
            mOnStop(*instance);
        }
    }
}

bool AnalyzerCallThread::Wait(Clock::time_point deadline) {
    {
        std::unique_lock lock(mShared->mMutex);
        // Tested before mLeft, so a thread that was left to its call and has ended since is still
        // joined and reported as ended.
        if (!mShared->mEnded) {
            if (mShared->mLeft || !mShared->mChanged.wait_until(lock, deadline, [this] { return mShared->mEnded; })) {
                mShared->mLeft = true;
                return false;
            }
        }
    }
    if (mThread.joinable() && !IsCallingThread()) {
        mThread.join();
    }
    return true;
}

bool AnalyzerCallThread::WasLeft() const {
    std::lock_guard lock(mShared->mMutex);
    return mShared->mLeft;
}

bool AnalyzerCallThread::HasEnded() const {
    std::lock_guard lock(mShared->mMutex);
    return mShared->mEnded;
}

void AnalyzerCallThread::WhenIdle(std::function<void()> onIdle) {
    {
        std::lock_guard lock(mShared->mMutex);
        // Run clears mBusy and takes mOnIdle in one locked step, so a callback stored here is
        // certain to be seen by the call still being made.
        if (mShared->mBusy != nullptr) {
            mShared->mOnIdle = std::move(onIdle);
            return;
        }
    }
    onIdle();
}

void AnalyzerCallThread::Run(std::shared_ptr<AnalyzerInstance> instance,
                             std::shared_ptr<Shared> shared,
                             std::function<void()> onMade,
                             std::function<int64_t()> now) noexcept {
    const AlternateSignalStack signalStack;
    // The context refers to the instance without owning it, so it must not be used after the reset
    // at the end of this function.
    Context context(*instance, *shared, std::move(now));
    for (;;) {
        std::optional<Call> call;
        {
            std::unique_lock lock(shared->mMutex);
            shared->mChanged.wait(lock, [&shared] { return shared->mStopping.load() || shared->mRequest.has_value(); });
            // Checked before the request is taken, so a stop wins when both are present.
            if (shared->mStopping.load()) {
                break;
            }
            // mRequest is empty from here on, but mBusy stays set, so Request keeps refusing while
            // the call runs.
            call = std::exchange(shared->mRequest, std::nullopt);
        }
        std::any result;
        // Run is noexcept, so an exception leaving the call would terminate the process; Stopped
        // ends here as well.
        try {
            result = (*call)(context);
        } catch (...) {
            result.reset();
        }
        // What the call held (a use of the results) ends before its result shows.
        call.reset();
        std::function<void()> onIdle;
        bool stopping = false;
        {
            std::lock_guard lock(shared->mMutex);
            // The result appears in the same locked step that clears mBusy, so no observer finds
            // the thread idle with its result still missing.
            shared->mResult = std::move(result);
            shared->mBusy = nullptr;
            shared->mAbandoned.store(false);
            onIdle = std::exchange(shared->mOnIdle, nullptr);
            stopping = shared->mStopping.load();
            shared->mChanged.notify_all();
        }
        if (onIdle) {
            onIdle();
        }
        // On a stop onMade is skipped, but the result stored above can still be taken.
        if (stopping) {
            break;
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

} // namespace Tervan::Graph
