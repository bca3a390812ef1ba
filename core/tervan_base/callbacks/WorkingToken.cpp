#include "tervan_base/callbacks/WorkingToken.h"

#include "tervan_base/callbacks/FollowedWork.h"
#include "tervan_base/sync/RankedMutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace Tervan::Graph {

namespace {

// Wakes the threads waiting for followed work to finish. One for the whole process: waits are rare (unregistration
// and registry teardown), and a release that finds nobody waiting costs one plain load. Never destroyed, since tokens
// may be released on threads that outlive static destruction.
//
// A release drops the work's copy count and then reads the waiter count; a waiter raises the waiter count and then
// tests the copy count, under the mutex. All four are sequentially consistent, so a release that reads no waiter is
// seen by the waiter's test, and a release that reads one takes the mutex to wake it, which it can only get before
// the waiter's test or once the waiter waits.
struct FinishNotifier {
    std::atomic<uint32_t> mWaiters{0};
    // Pairs a waiter's test with a release's wake-up; innermost (a token may be released under any lock), held for
    // nothing else.
    RankedMutex mMutex{LockRank::kWorkingTokenNotifier};
    std::condition_variable mFinished;
};

FinishNotifier& Notifier() {
    static FinishNotifier* const notifier = new FinishNotifier;
    return *notifier;
}

} // namespace

namespace Detail {

namespace {

// Work no registry follows: destroyed by its last copy, which readies the future if one was taken.
class UnfollowedWork final : public WorkingTokenImplementation {
public:
    UnfollowedWork() noexcept : WorkingTokenImplementation(true, 1) {}
    ~UnfollowedWork() override {
        if (mPromise) {
            mPromise->set_value();
        }
    }

    std::future<void> TakeFuture() override {
        if (mFutureTaken.exchange(true)) {
            throw std::future_error(std::future_errc::future_already_retrieved);
        }
        mPromise = std::make_unique<std::promise<void>>();
        return mPromise->get_future();
    }

private:
    std::atomic<bool> mFutureTaken{false};
    std::unique_ptr<std::promise<void>> mPromise;
};

} // namespace

void WorkingTokenImplementation::Destroy(WorkingTokenImplementation* implementation) noexcept {
    delete implementation;
}

void WorkingTokenImplementation::NotifyFinished() noexcept {
    auto& notifier = Notifier();
    if (notifier.mWaiters.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard lock(notifier.mMutex);
        notifier.mFinished.notify_all();
    }
}

void FollowedWork::WaitUntilFinished() const {
    if (IsFinished()) {
        return;
    }
    auto& notifier = Notifier();
    notifier.mWaiters.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock lock(notifier.mMutex);
        RankedMutex::Wait(notifier.mFinished, lock, [this] { return IsFinished(); });
    }
    notifier.mWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

} // namespace Detail

WorkingToken MakeWorkingToken() {
    // The new token takes over the one copy the work starts with.
    return Detail::WorkingTokenAccess::Adopt(*new Detail::UnfollowedWork);
}

std::future<void> GetFuture(const WorkingToken& token) {
    if (token.mImplementation == nullptr) {
        throw std::runtime_error("Cannot call GetFuture on empty WorkingToken");
    }
    return token.mImplementation->TakeFuture();
}

} // namespace Tervan::Graph
