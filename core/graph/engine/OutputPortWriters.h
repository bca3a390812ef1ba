#pragma once

#include "graph/engine/Data.h"
#include "graph/engine/InternalPipeDock.h"
#include "graph/engine/PipeReader.h"
#include "graph/engine/PipeWriter.h"
#include "graph/engine/Port.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// The pipes a kernel writes into the indexes of its output ports. An index gets its writer at the first start that
// finds it attached and keeps it, and so its pipe, for the node's life; each start makes that pipe the port's source
// again. A start publishes the list of the attached indexes' writers (a new list only when they changed), and a push
// reads the current list without a lock, a count or an allocation. So a pass that still pushes on the list a start
// has just replaced reaches the same consumers (a start of a running node loses no record), and each record goes to
// every writer of one list exactly once.
//
// A kernel that passes streams on (a capture's samples) may have the indexes whose pipes a start finds removed held
// (Open's `hold`): they stay in the list until the stream that runs, or else the next one, ends (EndStream), and what
// they take from the next push on (SettleHolds) goes to a pipe of their own, a hidden port of the dock, so that it
// counts in the node's memory; a pipe connected to such an index again gets, ahead of anything else, the record that
// takes the stream up where the index began to hold it, then what it held, so that a pipe removed and added back loses
// nothing of the stream (even one that began meanwhile) and a pipe added there to another consumer takes the stream
// up in its middle. An index attached in the middle of a stream it had no part in waits for the next stream
// (BeginStream), since the rest of this one would reach its consumer without its start; the stream's end still
// reaches it. A stream runs from BeginStream to EndStream. An index whose hold has ended and that still has no pipe
// keeps the end of every later stream for the pipe added back, which so learns where those streams ended (the pusher
// says what it keeps of a stream that went out without it). An index attached at two starts whose consumer was
// replaced in between (the node did not run meanwhile: the dock handed out a new reader of its pipe) gets, ahead of
// anything else, the record that takes the stream up where it stands; so does one whose pipe a start removed and the next
// attached again to another consumer before the node pushed anything (its hold never began).
//
// Open and the destructor belong to the kernel's start operations, which never overlap one another; Push, GetCount and
// HasHoldsDue may run on any thread meanwhile, BeginStream, EndStream, PushEnd and SettleHolds on the one thread that
// pushes at a time. Writers and lists are kept until the destructor, which must follow the last push.
class OutputPortWriters {
public:
    OutputPortWriters();
    ~OutputPortWriters();

    OutputPortWriters(const OutputPortWriters&) = delete;
    OutputPortWriters& operator=(const OutputPortWriters&) = delete;

    // For each of `indexes` of output port `name`, in that order: the index's writer, made now if it has none, is made
    // the source of that port index on `dock`. Then publishes the list of these writers, in the same order, followed
    // by the writers held: with `hold`, those of the indexes the last list had and `indexes` lacks, until the next
    // EndStream. With `hold`, returns the indexes that wait for the next stream (attached now, in the middle of a
    // stream, without having been in it); they are left out of the list until then. `dock` must outlive this object.
    std::vector<Port> Open(InternalPipeDock& dock,
                           const std::string& name,
                           const std::vector<uint64_t>& indexes,
                           bool hold = false);

    // A stream begins: the indexes waiting for it join the list.
    void BeginStream();
    // The stream ends: the indexes held leave the list (what they held is kept for a pipe added back).
    void EndStream();
    // Pushes `end`, the record that ends the stream, to every writer of the current list and to the indexes waiting
    // for the next stream (their consumers took nothing of this one, but learn where it ends), and keeps `kept` (`end`
    // when null) for the indexes whose hold ended with no pipe back; then ends the stream.
    void PushEnd(const std::shared_ptr<const Data>& end, const std::shared_ptr<const Data>& kept = nullptr);

    // Pushes the same record to every writer of the current list, in list order.
    void Push(const std::shared_ptr<const Data>& record) const;

    // Whether an index must begin or stop holding: the pushing thread is to call SettleHolds, also when it has nothing
    // to push (an index attached again gets what it held).
    bool HasHoldsDue() const { return mHoldsDue.load(std::memory_order_acquire); }
    // Called by the pushing thread ahead of a push. Indexes whose pipes a start removed hold from now on, keeping
    // `continuation()`, the record that takes the stream up where it stands (null between streams); indexes attached
    // again get that record and then what they held, and indexes whose consumer was replaced in place get the record
    // that takes the stream up now, pushed here.
    void SettleHolds(const std::function<std::shared_ptr<const Data>()>& continuation);

    // The number of writers of the current list.
    size_t GetCount() const;
    // The attached ports of the current list, in list order (held ones not included). For the start operations.
    std::vector<Port> GetAttachedPorts() const;
    // The writer of `port`, which keeps it for the node's life; null for a port never attached. For the start
    // operations.
    PipeWriter* GetWriter(const Port& port) const;
    // What the ports hold for a pipe added back, and what reached a port's pipe after its consumer went, taken out, by
    // port: for the node's end.
    std::vector<std::pair<Port, std::vector<std::shared_ptr<const Data>>>> TakeHeld();

private:
    using List = std::vector<PipeWriter*>;

    // Where a held index keeps what it takes: a writer whose pipe is the source of a hidden port of the dock, and a
    // reader of that port; whether the list gives the index this writer; the record that takes the stream up where it
    // began to hold.
    struct Holding {
        std::unique_ptr<PipeWriter> mWriter;
        PipeReader mReader;
        bool mActive = false;
        std::shared_ptr<const Data> mContinuation;
    };

    // Publishes the list of the attached writers followed by the held ones. The caller holds mMutex.
    void Publish();
    // Whether `port` was in the last list, attached or held. The caller holds mMutex.
    bool InStream(const Port& port) const;
    // Whether `port` holds records, or holds from now on, for a pipe added back. The caller holds mMutex.
    bool Holds(const Port& port) const;
    // The writer the list gives `port`. The caller holds mMutex.
    PipeWriter* ListWriter(const Port& port) const;

    // Guards every member below but mCurrent and mHoldsDue: taken by Open, BeginStream, EndStream and SettleHolds,
    // never by a push.
    mutable std::mutex mMutex;
    InternalPipeDock* mDock = nullptr;
    std::map<Port, std::unique_ptr<PipeWriter>> mWriters;
    std::vector<Port> mAttached;
    std::set<Port> mHeld;
    // Attached ports left out of the list until the next stream begins.
    std::set<Port> mWaiting;
    std::map<Port, Holding> mHoldings;
    // Held ports the pushing thread has not moved to their holding yet, ports attached again that held, and ports
    // whose consumer was replaced in place.
    std::set<Port> mHoldsToBegin;
    std::set<Port> mResumes;
    std::set<Port> mRestarts;
    // By port: the readers of its pipe the dock had handed out at the last start.
    std::map<Port, uint64_t> mReaders;
    bool mInStream = false;
    // Every list published, so that a push needs no count to keep the one it reads.
    std::vector<std::unique_ptr<const List>> mLists;
    // The current list, one of mLists.
    std::atomic<const List*> mCurrent{nullptr};
    // mHoldsToBegin, mResumes or mRestarts is not empty.
    std::atomic<bool> mHoldsDue{false};
};

} // namespace Tervan::Graph
