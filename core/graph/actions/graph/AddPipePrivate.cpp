#include "graph/actions/graph/AddPipePrivate.h"

#include "graph/state/GraphState.h"
#include "graph/engine/PortDescription.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tervan::Graph::GraphActions {

namespace {

enum class EndpointRole { Source, Target };

using PortMap = std::unordered_map<std::string, PortDescription>;

// A child's output ports for a source, its input ports for a target.
const PortMap& ChildPorts(const NodeState* state, EndpointRole role) {
    // A child whose state has not been recorded yet has no ports.
    static const PortMap kNoPorts;
    if (state == nullptr) {
        return kNoPorts;
    }
    return role == EndpointRole::Source ? state->mOutputPorts : state->mInputPorts;
}

// The data types of a child's port, once the port can take another pipe.
std::vector<std::string> CheckChildEndpoint(const GraphState& graph, const PipeEndpoint& endpoint, EndpointRole role) {
    const auto node = graph.mNodes.find(endpoint.mNodeId);
    if (node == graph.mNodes.end()) {
        throw std::runtime_error("Node with the specified mNodeId does not exist");
    }
    const auto& ports = ChildPorts(node->second.get(), role);
    const auto port = ports.find(endpoint.mPortName);
    if (port == ports.end()) {
        throw std::runtime_error("Node with the specified Port does not exist");
    }
    if (endpoint.mPortIndex >= port->second.mLength) {
        throw std::runtime_error("Index is out of range");
    }
    const auto& attached = port->second.mAttachedIndexes;
    if (std::find(attached.begin(), attached.end(), endpoint.mPortIndex) != attached.end()) {
        throw std::runtime_error("Port index is already occupied");
    }
    return port->second.mSupportedDataTypes;
}

// The data types of one of the graph's own ports. Inside the graph its input ports are sources and its output ports
// targets; they keep no attached indexes, so their occupation is read from the recorded pipes.
std::vector<std::string> CheckGraphEndpoint(const GraphState& graph, const PipeEndpoint& endpoint, EndpointRole role) {
    const auto& ports = role == EndpointRole::Source ? graph.mInputPorts : graph.mOutputPorts;
    const auto port = ports.find(endpoint.mPortName);
    if (port == ports.end()) {
        throw std::runtime_error("Graph port does not exist");
    }
    if (endpoint.mPortIndex >= port->second.mLength) {
        throw std::runtime_error("Port index is invalid");
    }
    const bool occupied = std::any_of(graph.mPipes.begin(), graph.mPipes.end(), [&](const auto& entry) {
        const PipeEndpoint& used = role == EndpointRole::Source ? entry.second.mFrom : entry.second.mTo;
        return used == endpoint;
    });
    if (occupied) {
        throw std::runtime_error("Port index is already occupied");
    }
    return port->second.mSupportedDataTypes;
}

std::vector<std::string> CheckEndpoint(const GraphState& graph, const PipeEndpoint& endpoint, EndpointRole role) {
    return endpoint.mNodeId == 0 ? CheckGraphEndpoint(graph, endpoint, role)
                                 : CheckChildEndpoint(graph, endpoint, role);
}

} // namespace

TERVAN_DEFINE_TYPE_ID(AddPipePrivate, "Tervan::Graph::GraphActions::AddPipePrivate")

AddPipePrivate::AddPipePrivate() : Redux::Action(TypeId()) {}

bool AddPipePrivate::Apply(Redux::State& state) const {
    auto& graph = dynamic_cast<GraphState&>(state);
    if (graph.mPipes.contains(mId)) {
        throw std::runtime_error("Pipe with specified id already exists");
    }
    const std::vector<std::string> sourceTypes = CheckEndpoint(graph, mPipe.mFrom, EndpointRole::Source);
    const std::vector<std::string> targetTypes = CheckEndpoint(graph, mPipe.mTo, EndpointRole::Target);
    const bool shareType = std::any_of(sourceTypes.begin(), sourceTypes.end(), [&](const std::string& type) {
        return std::find(targetTypes.begin(), targetTypes.end(), type) != targetTypes.end();
    });
    if (!shareType) {
        throw std::runtime_error("The specified ports do not share a common data type");
    }
    graph.mPipes.emplace(mId, mPipe);
    return true;
}

} // namespace Tervan::Graph::GraphActions
