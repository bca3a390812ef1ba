#pragma once

#include "graph/engine/Data.h"
#include "graph/engine/detail/PipeByteAccount.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace Tervan::Graph::Detail {

// The pipe itself: a first-in-first-out queue of records with a running byte total, shared by the PipeWriter that
// created it and the PipeReaders made from that writer, and destroyed with the last of them (queued records go with it,
// without any callback).
//
// Callbacks run on the thread whose Push or Pop caused them, never under the pipe's mutex, so a callback may push into
// or pop from any pipe, this one included. Do not release the handle a Push or Pop was called through from one of the
// callbacks it runs.
class PipeInternals {
public:
    using Callback = std::function<void(WorkingToken)>;

    // `account`, when set, carries the bytes queued here into a node's memory figure.
    explicit PipeInternals(std::shared_ptr<PipeByteAccount> account = nullptr);
    // The records still queued go, and so do their bytes from the account.
    ~PipeInternals();
    PipeInternals(const PipeInternals&) = delete;
    PipeInternals& operator=(const PipeInternals&) = delete;

    // Queues the record, runs every data callback, then runs the state callbacks if the pipe turned non-empty (or,
    // after a data callback drained it, empty). A null record throws std::runtime_error "You may not push NULL data
    // onto a pipe" and changes nothing. A throwing data callback stops the data callbacks of this push, but the
    // emptiness check still runs, so the consumer is told; the data callback's exception then propagates, in
    // preference to one from a state callback. Any exception leaves the record queued (and, through the callbacks
    // that ran, possibly forwarded): it never means that the record was not delivered.
    void Push(std::shared_ptr<const Data> record);

    // Takes out the oldest record, running the state callbacks if the pipe turned empty. An empty pipe throws
    // std::runtime_error "Pipe is empty" and changes nothing. When a state callback throws, the record has been taken
    // out and is dropped with the exception.
    std::shared_ptr<const Data> Pop();

    bool HasData() const;
    // Read without the lock.
    uint64_t GetQueuedBytes() const { return mQueuedBytes.load(std::memory_order_relaxed); }

    CallbackRegistration RegisterDataCallback(Callback callback);
    CallbackRegistration RegisterStateCallback(Callback callback);

private:
    using Callbacks = CallbackProviderImplementation<Callback>;

    // Brings mIsEmpty in line with the queue; returns whether it flipped. Requires mMutex.
    bool UpdateEmptinessLocked();
    // Runs the state callbacks if the emptiness of the queue differs from the one last reported.
    void ReportEmptinessChange();
    // Counts a change of the queued bytes; returns whether a sample for the account is due. Requires mMutex. Inline:
    // it is on the path of every record.
    bool CountLocked(uint64_t bytes, bool added) {
        // A plain read and write: only this lock's holder changes the total.
        const uint64_t before = mQueuedBytes.load(std::memory_order_relaxed);
        const uint64_t total = added ? before + bytes : before - bytes;
        mQueuedBytes.store(total, std::memory_order_relaxed);
        return mAccount && mAccount->IsSampleDue(total, mSampledBytes.load(std::memory_order_relaxed));
    }

    // Guards mIsEmpty, mQueue and the changes of mQueuedBytes and the account. A leaf lock: no callback, other pipe
    // or account sample is reached while it is held.
    mutable RankedMutex mMutex{LockRank::kPipe};
    // The emptiness last reported to the state callbacks.
    bool mIsEmpty = true;
    std::deque<std::shared_ptr<const Data>> mQueue; // oldest first
    // The sum of GetMemoryBytes() of the queued records; written under mMutex, read without it.
    std::atomic<uint64_t> mQueuedBytes{0};
    // The count the account last took from this pipe; changed only by the account, under its own lock.
    std::atomic<uint64_t> mSampledBytes{0};
    const std::shared_ptr<PipeByteAccount> mAccount;
    const std::shared_ptr<Callbacks> mDataCallbacks;
    const std::shared_ptr<Callbacks> mStateCallbacks;
};

} // namespace Tervan::Graph::Detail
