#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"

namespace Tervan::Graph::GraphActions {

// The graph store's reducer: applies SetPorts to the graph state and ignores every other action.
//
// The graph's ports can only be redeclared while nothing is connected to them: when a port of the graph has attached
// indexes or a recorded pipe starts or ends at the graph, it throws "Cannot issue SetPorts when there are existing
// port connections to the Graph". A declared port needs a length other than 0, at least one data type and no
// attached index, else "Cannot issue SetPorts that contain invalid Ports" (both std::runtime_error). Otherwise the
// graph's input and output ports are replaced by the action's. std::bad_cast for a SetPorts applied to a state that
// is not a GraphState.
void SetPortsReducer(Redux::State& state, const Redux::Action& action);

} // namespace Tervan::Graph::GraphActions
