#pragma once

#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/redux/ReduxStore.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Tervan::Graph::Detail {

// Carries a node's memory total from its memory trigger into the node's store as a queued SetMemoryBytes.
//
// The trigger calls back on whichever thread changed the total, so reports of concurrent changes arrive out of
// sequence order. Comparing the sequence and queueing the update is one step under one lock: a report that has been
// overtaken by a newer one is dropped, and the store, which applies queued actions in queue order, can never apply an
// older total after a newer one.
//
// Shared by the node and its trigger's callback, which may still run while the node is torn down; the node closes
// it before it lets go of its store.
class NodeMemoryReporter {
public:
    explicit NodeMemoryReporter(std::shared_ptr<Redux::ReduxStore::Dispatcher> dispatcher);

    NodeMemoryReporter(const NodeMemoryReporter&) = delete;
    NodeMemoryReporter& operator=(const NodeMemoryReporter&) = delete;

    // Queues SetMemoryBytes with `total` unless a report with this or a higher sequence came first. Never waits for a
    // dispatch; an exception from queueing propagates and the report counts as not made.
    void Report(uint64_t sequence, uint64_t total);

    // Lets go of the dispatcher, after a report that is being queued; later reports do nothing.
    void Close();

private:
    // Guards mHighestSequence and mDispatcher and is held while an update is queued. Taken inside a node's dispatch
    // lock when a kernel reports memory from a dispatch; the store's queue lock (and the pool's) are taken inside it.
    RankedMutex mMutex{LockRank::kMemoryReporter};
    uint64_t mHighestSequence = 0;
    std::shared_ptr<Redux::ReduxStore::Dispatcher> mDispatcher;
};

} // namespace Tervan::Graph::Detail
