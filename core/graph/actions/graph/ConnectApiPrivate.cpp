/*
 * Records an interface connection in the graph state once its id is free, both nodes exist and
 * their interface types agree. The map is written last, so a throw changes nothing.
 */
#include "graph/actions/graph/ConnectApiPrivate.h"

#include "graph/state/GraphState.h"

#include <algorithm>
#include <stdexcept>

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(ConnectApiPrivate, "Tervan::Graph::GraphActions::ConnectApiPrivate")

ConnectApiPrivate::ConnectApiPrivate() : Redux::Action(TypeId()) {}

bool ConnectApiPrivate::Apply(Redux::State& state) const {
    auto& graph = dynamic_cast<GraphState&>(state);
    if (graph.mApiConnections.contains(mId)) {
        throw std::runtime_error("Provided id already exists in mApiConnections");
    }
    const auto consumer = graph.mNodes.find(mConnection.mToNodeId);
    const auto provider = graph.mNodes.find(mConnection.mFromNodeId);
    if (consumer == graph.mNodes.end() || provider == graph.mNodes.end()) {
        throw std::runtime_error("Node does not exist at the provided id");
    }
    const NodeState* providerState = provider->second.get();
    // Types are compared only if the provider has a recorded state that names an interface;
    // otherwise the existence of both nodes is enough.
    if (providerState != nullptr && providerState->mApiProvided.has_value()) {
        const NodeState* consumerState = consumer->second.get();
        // The order of the tests matters: a null state or an empty optional ends the expression
        // before it is dereferenced, and counts as incompatible. With accepted types A and B, a
        // provided B passes and a provided C throws.
        const bool compatible =
            consumerState != nullptr && consumerState->mApisAccepted.has_value() &&
            std::ranges::find(consumerState->mApisAccepted->mCompatibleTypes, *providerState->mApiProvided) !=
                consumerState->mApisAccepted->mCompatibleTypes.end();
        if (!compatible) {
            throw std::runtime_error("The two provided nodes do not have compatible APIs");
        }
    }
    graph.mApiConnections.emplace(mId, mConnection);
    return true;
}

} // namespace Tervan::Graph::GraphActions
