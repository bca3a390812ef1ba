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
// Open and the destructor belong to the kernel's start operations, which never overlap one another; Push and GetCount
// may run on any thread meanwhile. Writers and lists are kept until the destructor, which must follow the last push.
class OutputPortWriters {
public:
    OutputPortWriters();
    ~OutputPortWriters();

    OutputPortWriters(const OutputPortWriters&) = delete;
    OutputPortWriters& operator=(const OutputPortWriters&) = delete;

    // For each of `indexes` of output port `name`, in that order: the index's writer, made now if it has none, is made
    // the source of that port index on `dock`. Then publishes the list of these writers, in the same order.
    void Open(InternalPipeDock& dock, const std::string& name, const std::vector<uint64_t>& indexes);

    // Pushes the same record to every writer of the current list, in list order.
    void Push(const std::shared_ptr<const Data>& record) const;

    // The number of writers of the current list.
    size_t GetCount() const;

private:
    using List = std::vector<PipeWriter*>;

    std::map<Port, std::unique_ptr<PipeWriter>> mWriters;
    // Every list published, so that a push needs no count to keep the one it reads.
    std::vector<std::unique_ptr<const List>> mLists;
    // The current list, one of mLists.
    std::atomic<const List*> mCurrent{nullptr};
};

} // namespace Tervan::Graph
