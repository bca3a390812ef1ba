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

    // Queues the record, runs every data callback, then runs the state callbacks if this push turned the pipe
    // non-empty (decided under the lock that queued the record) and no pop has emptied it again meanwhile (a data
    // callback that drains the pipe, or a consumer that was running, so that no report is due either way). A null
    // record throws std::runtime_error "You may not push NULL data onto a pipe" and changes nothing. A throwing data
    // callback stops the data callbacks of this push, but the report still runs, so the consumer is told; the data
    // callback's exception then propagates, in preference to one from a state callback. Any exception leaves the record
    // queued (and, through the callbacks that ran, possibly forwarded): it never means that the record was not
    // delivered.
    void Push(std::shared_ptr<const Data> record);

    // Takes out the oldest record, running the state callbacks if the pipe turned empty. An empty pipe throws
    // std::runtime_error "Pipe is empty" and changes nothing. A state callback that throws is logged, and the record is
    // still returned (it has left the pipe).
    std::shared_ptr<const Data> Pop();
    // Pop for a consumer that reads until the pipe is empty: null (and nothing run) when the pipe is empty, and
    // `emptyAfter`, when given, says whether this pop left it empty, decided in the same lock.
    std::shared_ptr<const Data> TryPop(bool* emptyAfter);

    bool HasData() const;
    // Read without the lock.
    uint64_t GetQueuedBytes() const { return mQueuedBytes.load(std::memory_order_relaxed); }

    CallbackRegistration RegisterDataCallback(Callback callback);
    CallbackRegistration RegisterStateCallback(Callback callback);

private:
    using Callbacks = CallbackProviderImplementation<Callback>;
    // A queued record with its GetMemoryBytes() as it was when queued, so that the pop takes out exactly the bytes the
    // push counted, without asking the record again.
    struct Queued {
        std::shared_ptr<const Data> mRecord;
        uint64_t mBytes;
    };

    // Takes out the front record of a non-empty queue; returns whether the state callbacks must report the pipe
    // empty. Requires mMutex.
    bool PopLocked(std::shared_ptr<const Data>& record, bool& sample);
    // Runs the state callbacks after a pop that emptied the pipe; a failure is logged, since the record has left.
    void ReportEmptied();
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
    mutable RankedMutex mMutex{LockRank::kPipe, SameRankNesting::Refused, LockWait::SpinFirst};
    // The emptiness the state callbacks are told of: flipped by the push or pop that changes it, in its own critical
    // section. A push that makes the pipe non-empty reports it after its data callbacks; mReportPending marks such a
    // report not yet made.
    bool mIsEmpty = true;
    // Set with the non-empty flip under mMutex. The push that flipped reports only if it can still take the mark; a
    // pop that empties the pipe first takes it under mMutex and cancels the flip instead, so a record drained at once
    // (by a data callback, or by a consumer that was running) causes no report in either direction.
    std::atomic<bool> mReportPending{false};
    std::deque<Queued> mQueue; // oldest first
    // The sum of the queued records' bytes; written under mMutex, read without it.
    std::atomic<uint64_t> mQueuedBytes{0};
    // The count the account last took from this pipe; changed only by the account, under its own lock.
    std::atomic<uint64_t> mSampledBytes{0};
    const std::shared_ptr<PipeByteAccount> mAccount;
    const std::shared_ptr<Callbacks> mDataCallbacks;
    const std::shared_ptr<Callbacks> mStateCallbacks;
};

} // namespace Tervan::Graph::Detail
