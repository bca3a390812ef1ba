#pragma once

#include "graph/engine/Data.h"
#include "graph/engine/InternalPipeDock.h"
#include "graph/engine/PipeWriter.h"
#include "graph/engine/Port.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
// (Open's `hold`): they stay in the list until the stream that runs, or else the next one, ends (EndStream), and their
// pipes keep what they are given for a pipe that is connected to them again, so that a pipe removed and added back loses
// nothing of the stream, even one that began meanwhile. An index attached in the middle of a stream it had no part in
// waits for the next stream (BeginStream), since the rest of this one would reach its consumer without its start. A
// stream runs from BeginStream to EndStream.
//
// Open and the destructor belong to the kernel's start operations, which never overlap one another; Push and GetCount
// may run on any thread meanwhile, BeginStream and EndStream on the thread that pushes. Writers and lists are kept until
// the destructor, which must follow the last push.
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
    // stream, without having been in it); they are left out of the list until then.
    std::vector<Port> Open(InternalPipeDock& dock,
                           const std::string& name,
                           const std::vector<uint64_t>& indexes,
                           bool hold = false);

    // A stream begins: the indexes waiting for it join the list.
    void BeginStream();
    // The stream ends: the indexes held leave the list (their pipes keep what they hold).
    void EndStream();
    // Pushes `end`, the record that ends the stream, to every writer of the current list and to the indexes waiting
    // for the next stream (their consumers took nothing of this one, but learn where it ends), then ends the stream.
    void PushEnd(const std::shared_ptr<const Data>& end);

    // Pushes the same record to every writer of the current list, in list order.
    void Push(const std::shared_ptr<const Data>& record) const;

    // The number of writers of the current list.
    size_t GetCount() const;
    // The attached ports of the current list, in list order (held ones not included). For the start operations.
    std::vector<Port> GetAttachedPorts() const;
    // The ports once attached that are not now: what their pipes hold waits for a pipe added back.
    std::vector<Port> GetUnattachedPorts() const;
    // The writer of `port`, which keeps it for the node's life; null for a port never attached. For the start
    // operations.
    PipeWriter* GetWriter(const Port& port) const;

private:
    using List = std::vector<PipeWriter*>;

    // Publishes the list of the attached writers followed by the held ones. The caller holds mMutex.
    void Publish();

    // Guards every member below but mCurrent: taken by Open, BeginStream and EndStream, never by a push.
    mutable std::mutex mMutex;
    std::map<Port, std::unique_ptr<PipeWriter>> mWriters;
    std::vector<Port> mAttached;
    std::set<Port> mHeld;
    // Attached ports left out of the list until the next stream begins.
    std::set<Port> mWaiting;
    bool mInStream = false;
    // Every list published, so that a push needs no count to keep the one it reads.
    std::vector<std::unique_ptr<const List>> mLists;
    // The current list, one of mLists.
    std::atomic<const List*> mCurrent{nullptr};
};

} // namespace Tervan::Graph
