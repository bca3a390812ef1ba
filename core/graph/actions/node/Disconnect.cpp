/*
 * Detaches an index from a node's port, the reverse of Connect: the same port lookup, then removal
 * of the matching entry.
 */
#include "graph/actions/node/Disconnect.h"

#include "graph/engine/pipes/detail/ConnectionPort.h"
#include "graph/state/NodeState.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(Disconnect, "Tervan::Graph::NodeActions::Disconnect")

Disconnect::Disconnect() : Redux::Action(TypeId()) {}

bool Disconnect::Apply(Redux::State& state) const {
    PortDescription& port =
        Detail::FindConnectionPort(dynamic_cast<NodeState&>(state), mPortDirection, mPortName, mIndex);
    std::vector<uint64_t>& attached = port.mAttachedIndexes;
    const auto found = std::find(attached.begin(), attached.end(), mIndex);
    // Must come before the erase, since erasing end() is undefined behaviour.
    if (found == attached.end()) {
        throw std::runtime_error("specified port index is not connected");
    }
    // The remaining entries keep their order: {0, 2, 1} without 2 becomes {0, 1}.
    attached.erase(found);
    return true;
}

} // namespace Tervan::Graph::NodeActions
