#pragma once

#include "tervan_base/DependencyInjectionBase.h"
#include "tervan_base/DependencyInjector.h"

#include <cstdint>
#include <string>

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

// " node 5" for the node whose injector this is, or nothing outside a graph: how a kernel's lines name their node.
inline std::string NodeIdText(const DependencyInjector& injector) {
    const auto id = injector.Get<NodeIdProvider>();
    return id ? " node " + std::to_string(id->GetNodeId()) : std::string();
}

} // namespace Tervan::Graph
