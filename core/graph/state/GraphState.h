#pragma once

#include "graph/engine/ApiConnection.h"
#include "graph/engine/pipes/PipeDescription.h"
#include "graph/state/NodeState.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tervan::Graph {

// The state of a graph's own store: the latest state of every child node, the pipes and interface connections
// between them, and the node types that may be added. Its NodeState part describes the graph as a node.
//
// A clone copies the maps but shares the node states they point to, so a change to the graph store costs a copy of
// the maps however large the nodes' states are.
class GraphState : public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();

    GraphState();

    std::shared_ptr<Redux::State> Clone() const override;
    ~GraphState() override;

    // By node id: the state each node's store last published (a node kind's own state class).
    std::map<uint64_t, std::shared_ptr<const NodeState>> mNodes;
    // By pipe id, as the client chose it.
    std::map<uint64_t, PipeDescription> mPipes;
    // By connection id, as the client chose it.
    std::map<uint64_t, ApiConnection> mApiConnections;
    // The node type ids that may be added to the graph.
    std::vector<std::string> mPlugins;
};

} // namespace Tervan::Graph
