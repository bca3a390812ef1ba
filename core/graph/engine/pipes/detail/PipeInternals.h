#pragma once

#include "graph/engine/Data.h"
#include "graph/engine/pipes/detail/HandoffQueue.h"
#include "graph/engine/pipes/detail/PipeByteAccount.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/sync/EndLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Tervan::Graph::Detail {

// The pipe itself: a first-in-first-out queue of records with a running byte total, shared by the PipeWriter that
// created it and the PipeReaders made from that writer, and destroyed with the last of them (queued records go with it,
// without any callback).
//
// Callbacks run on the thread whose Push or Pop caused them, never under the pipe's locks, so a callback may push into
// or pop from any pipe, this one included. Do not release the handle a Push or Pop was called through from one of the
// callbacks it runs.
class PipeInternals {
public:
    using Callback = std::function<void(WorkingToken)>;
    using Forwarder = std::function<void(WorkingToken, std::shared_ptr<const Data>* record)>;

    // `account`, when set, carries the bytes queued here into a node's memory figure.
    explicit PipeInternals(std::shared_ptr<PipeByteAccount> account = nullptr);
    // The records still queued go, and so do their bytes from the account.
    ~PipeInternals();
    PipeInternals(const PipeInternals&) = delete;
    PipeInternals& operator=(const PipeInternals&) = delete;

    // Offers the record to the forwarders when the pipe is empty and has no data callbacks (see
    // PipeReader::RegisterForwarder); a record one of them takes is done with. Otherwise queues the record, runs every
    // data callback and then every forwarder, then runs the state callbacks if this push turned the pipe non-empty
    // (decided by the count this push makes) and no pop has emptied it again meanwhile (a data callback that drains the
    // pipe, or a consumer that was running, so that no report is due either way). A null record throws
    // std::runtime_error "You may not push NULL data onto a pipe" and changes nothing. A throwing data callback stops
    // the data callbacks of this push, but the report still runs, so the consumer is told; the data callback's
    // exception then propagates, in preference to one from a state callback. Any exception leaves the record queued
    // (and, through the callbacks that ran, possibly forwarded): it never means that the record was not delivered.
    void Push(std::shared_ptr<const Data> record);

    // Takes out the oldest record, running the state callbacks if the pipe turned empty. An empty pipe throws
    // std::runtime_error "Pipe is empty" and changes nothing. A state callback that throws is logged, and the record is
    // still returned (it has left the pipe).
    std::shared_ptr<const Data> Pop();
    // Pop for a consumer that reads until the pipe is empty: null (and nothing run) when the pipe is empty, and
    // `emptyAfter`, when given, says whether this pop left it empty, decided by the count this pop makes.
    std::shared_ptr<const Data> TryPop(bool* emptyAfter);

    // Both read without a lock.
    bool HasData() const;
    uint64_t GetQueuedBytes() const {
        if (mAccount) {
            return mQueuedBytes.load(std::memory_order_relaxed);
        }
        // The bytes out first: a record's bytes go in before it can be popped, so this never comes out negative.
        const uint64_t out = mBytesOut.load(std::memory_order_acquire);
        return mBytesIn.load(std::memory_order_acquire) - out;
    }

    CallbackRegistration RegisterDataCallback(Callback callback);
    CallbackRegistration RegisterForwarder(Forwarder forwarder);
    CallbackRegistration RegisterStateCallback(Callback callback);

private:
    using Callbacks = CallbackProviderImplementation<Callback>;
    using Forwarders = CallbackProviderImplementation<Forwarder>;
    // A queued record with its GetMemoryBytes() as it was when queued, so that the pop takes out exactly the bytes the
    // push counted, without asking the record again.
    struct Queued {
        std::shared_ptr<const Data> mRecord;
        uint64_t mBytes = 0;
    };

    // mCount holds the number of queued records in its low bits, and kReportPending.
    static constexpr uint64_t kReportPending = uint64_t{1} << 63;
    static constexpr uint64_t kCountMask = kReportPending - 1;

    // Runs the state callbacks after a pop that emptied the pipe; a failure is logged, since the record has left.
    void ReportEmptied();
    // Whether a sample for the account is due with `queued` bytes in the pipe.
    bool IsSampleDue(uint64_t queued) const {
        return mAccount->IsSampleDue(queued, mSampledBytes.load(std::memory_order_relaxed));
    }
    void TakeSample() {
        mAccount->Sample([this] { return GetQueuedBytes(); }, mSampledBytes);
    }

    // The pushing end and the popping end share no lock, so a record crosses from the thread that pushes to the one
    // that pops without either waiting for the other: pushes take mWriterLock (among themselves), pops mReaderLock.
    // Both are leaf locks: no callback, other pipe or account sample is reached while one is held.
    //
    // Emptiness is mCount reaching zero or leaving it, decided by the atomic change of mCount that each push and pop
    // makes under its own lock; a push counts its record after queuing it, and a pop takes a record out only while the
    // count shows one. The push that makes the pipe non-empty sets kReportPending along with its count and reports
    // after its data callbacks only if it can still clear the mark; a pop that empties the pipe first clears it along
    // with its count and so cancels the flip instead. A record drained at once (by a data callback, or by a consumer
    // that was running) then causes no report in either direction.
    //
    // Each end's lock and running byte total sit on a line of their own, apart from the other end's: the bytes ever
    // pushed and ever popped, each changed only by its own end, under its lock, and read without it. Kept only while
    // the pipe has no account.
    alignas(64) EndLock mWriterLock;
    std::atomic<uint64_t> mBytesIn{0};
    alignas(64) EndLock mReaderLock;
    std::atomic<uint64_t> mBytesOut{0};
    HandoffQueue<Queued> mQueue;
    // Changed by both ends, on a line of their own. A pipe with an account keeps its byte total here instead, changed
    // atomically by both ends: the account must see the total at every push and pop, and it costs no more on the line
    // that the count has just brought in than the other end's total would cost to read.
    alignas(64) std::atomic<uint64_t> mCount{0};
    std::atomic<uint64_t> mQueuedBytes{0};
    // The total the account last took from this pipe; changed only by the account, under its own lock.
    alignas(64) std::atomic<uint64_t> mSampledBytes{0};
    const std::shared_ptr<PipeByteAccount> mAccount;
    const std::shared_ptr<Callbacks> mDataCallbacks;
    const std::shared_ptr<Forwarders> mForwarders;
    const std::shared_ptr<Callbacks> mStateCallbacks;
};

} // namespace Tervan::Graph::Detail
