#pragma once

#include "graph/engine/pipes/PipeDescription.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Checks and records a new pipe in the graph state.
//
// The source is looked up among a child's output ports, the target among its input ports; on the graph itself (node
// id 0) the other way round, since data enters the graph through its input ports. A child's port occupation is what
// the child reports in its state; the graph's own ports are occupied by the pipes already recorded.
struct AddPipePrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    AddPipePrivate();

    // In this order: a pipe id in use throws "Pipe with specified id already exists"; then the source endpoint and
    // the target endpoint, each on a child: an unknown node "Node with the specified mNodeId does not exist", an
    // unknown port "Node with the specified Port does not exist", an index not below the port's length "Index is out
    // of range", an attached index "Port index is already occupied"; on the graph: an unknown port "Graph port does
    // not exist", an index not below the port's length "Port index is invalid", an endpoint another pipe uses on the
    // same side "Port index is already occupied"; last, ports with no data type in common "The specified ports do not
    // share a common data type" (all std::runtime_error). std::bad_cast for a state that is not a GraphState.
    bool Apply(Redux::State& state) const override;

    uint64_t mId = 0;
    PipeDescription mPipe;
};

} // namespace Tervan::Graph::GraphActions
