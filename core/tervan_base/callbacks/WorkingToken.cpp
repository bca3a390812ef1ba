#include "tervan_base/callbacks/WorkingToken.h"

#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/callbacks/WorkingTokenTracker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace Tervan::Graph {

namespace {

// Wakes the threads waiting for tracked work to finish. One for the whole process: waits are rare (unregistration
// and registry teardown), and a release that finds nobody waiting costs one plain load. Never destroyed, since tokens
// may be released on threads that outlive static destruction.
//
// A release drops the token's shared count (an atomic read-modify-write) and then reads the waiter count; a waiter
// raises the waiter count and then tests the shared count, under the mutex. On x86 the two read-modify-writes order
// each side, so one of them always sees the other and no wake-up is missed. The language does not promise that for
// this mix of orderings, so a waiter also re-tests every kRecheckInterval: on any platform a missed wake-up costs at
// most that delay, never a hang. (A read-modify-write or fence on every release would cost more than the rest of a
// token's life on the data path.)
struct FinishNotifier {
    std::atomic<uint32_t> mWaiters{0};
    // Pairs a waiter's test with a release's wake-up; innermost (a token may be released under any lock), held for
    // nothing else.
    RankedMutex mMutex{LockRank::kWorkingTokenNotifier};
    std::condition_variable mFinished;
};

constexpr auto kRecheckInterval = std::chrono::milliseconds(10);

FinishNotifier& Notifier() {
    static FinishNotifier* const notifier = new FinishNotifier;
    return *notifier;
}

} // namespace

namespace Detail {

// The shared state of one token's copies. Its destruction, when the last copy goes, is the end of the work. It holds
// a promise only once GetFuture was called on a token that no registry follows.
class WorkingTokenImplementation {
public:
    explicit WorkingTokenImplementation(bool tracked) noexcept : mFutureTaken(tracked), mTracked(tracked) {}

    ~WorkingTokenImplementation() {
        if (mPromise) {
            mPromise->set_value();
        }
        if (mTracked) {
            NotifyFinished();
        }
    }

    WorkingTokenImplementation(const WorkingTokenImplementation&) = delete;
    WorkingTokenImplementation& operator=(const WorkingTokenImplementation&) = delete;

    std::future<void> TakeFuture() {
        if (mFutureTaken.exchange(true)) {
            throw std::future_error(std::future_errc::future_already_retrieved);
        }
        mPromise = std::make_unique<std::promise<void>>();
        return mPromise->get_future();
    }

private:
    // Runs after the shared count has dropped to 0, so a tracker already sees the work finished.
    static void NotifyFinished() noexcept {
        auto& notifier = Notifier();
        if (notifier.mWaiters.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard lock(notifier.mMutex);
            notifier.mFinished.notify_all();
        }
    }

    std::atomic<bool> mFutureTaken;
    const bool mTracked;
    std::unique_ptr<std::promise<void>> mPromise;
};

std::pair<WorkingToken, WorkingTokenTracker> WorkingTokenTracker::MakeTrackedToken() {
    auto implementation = std::make_shared<WorkingTokenImplementation>(true);
    WorkingTokenTracker tracker(implementation);
    return {WorkingToken(std::move(implementation)), std::move(tracker)};
}

void WorkingTokenTracker::WaitUntilFinished() const {
    if (IsFinished()) {
        return;
    }
    auto& notifier = Notifier();
    notifier.mWaiters.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock lock(notifier.mMutex);
        while (!IsFinished()) {
            RankedMutex::WaitFor(notifier.mFinished, lock, kRecheckInterval);
        }
    }
    notifier.mWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

} // namespace Detail

WorkingToken MakeWorkingToken() {
    return WorkingToken(std::make_shared<Detail::WorkingTokenImplementation>(false));
}

std::future<void> GetFuture(const WorkingToken& token) {
    if (!token.mImplementation) {
        throw std::runtime_error("Cannot call GetFuture on empty WorkingToken");
    }
    return token.mImplementation->TakeFuture();
}

} // namespace Tervan::Graph
