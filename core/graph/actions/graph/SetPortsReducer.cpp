/*
 * Replaces the graph's own ports when a SetPorts action arrives. The current ports must be
 * unconnected and the new ones well formed; both are checked before anything is assigned, so a
 * refused action leaves the state as it was.
 */
#include "graph/actions/graph/SetPortsReducer.h"

#include "graph/state/GraphState.h"
#include "graph/engine/PortDescription.h"
#include "graph/actions/graph/SetPorts.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Tervan::Graph::GraphActions {

namespace {

using PortMap = std::unordered_map<std::string, PortDescription>;

bool AnyPortAttached(const PortMap& ports) {
    return std::any_of(ports.begin(), ports.end(),
                       [](const auto& entry) { return !entry.second.mAttachedIndexes.empty(); });
}

bool AllPortsValid(const PortMap& ports) {
    // An empty map passes, so a SetPorts without ports clears the ones the graph had.
    return std::all_of(ports.begin(), ports.end(), [](const auto& entry) {
        const PortDescription& port = entry.second;
        return port.mLength != 0 && !port.mSupportedDataTypes.empty() && port.mAttachedIndexes.empty();
    });
}

} // namespace

void SetPortsReducer(Redux::State& state, const Redux::Action& action) {
    // Comparing the type before the casts lets other actions pass whatever class the state has.
    if (action.GetTypeId() != SetPorts::TypeId()) {
        return;
    }
    auto& graph = dynamic_cast<GraphState&>(state);
    const auto& setPorts = dynamic_cast<const SetPorts&>(action);

    // Node id 0 at a pipe's end means the graph itself, so a pipe from 0 to 3 counts and so does
    // one from 3 to 0.
    const bool pipeAtGraph = std::any_of(graph.mPipes.begin(), graph.mPipes.end(), [](const auto& entry) {
        return entry.second.mFrom.mNodeId == 0 || entry.second.mTo.mNodeId == 0;
    });
    if (AnyPortAttached(graph.mInputPorts) || AnyPortAttached(graph.mOutputPorts) || pipeAtGraph) {
        throw std::runtime_error("Cannot issue SetPorts when there are existing port connections to the Graph");
    }
    if (!AllPortsValid(setPorts.mInputPorts) || !AllPortsValid(setPorts.mOutputPorts)) {
        throw std::runtime_error("Cannot issue SetPorts that contain invalid Ports");
    }
    graph.mInputPorts = setPorts.mInputPorts;
    graph.mOutputPorts = setPorts.mOutputPorts;
}

} // namespace Tervan::Graph::GraphActions
