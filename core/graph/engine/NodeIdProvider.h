#pragma once

#include "tervan_base/DependencyInjectionBase.h"

#include <cstdint>

namespace Tervan::Graph {

// The id a graph gave one of its nodes, for the lines that node's kernel logs. The graph puts one first in each child's
// injector, so a kernel finds its own node's id (a node of a graph inside a graph finds the inner graph's id for it).
class NodeIdProvider : public virtual DependencyInjectionBase {
public:
    explicit NodeIdProvider(uint64_t nodeId) : mNodeId(nodeId) {}
    ~NodeIdProvider() override = default;

    uint64_t GetNodeId() const { return mNodeId; }

private:
    const uint64_t mNodeId;
};

} // namespace Tervan::Graph
