/*
 * Attaches an index to a node's port: the port is looked up first, then the index is appended
 * unless already listed.
 */
#include "graph/actions/node/Connect.h"

#include "graph/engine/pipes/detail/ConnectionPort.h"
#include "graph/state/NodeState.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(Connect, "Tervan::Graph::NodeActions::Connect")

Connect::Connect() : Redux::Action(TypeId()) {}

bool Connect::Apply(Redux::State& state) const {
    PortDescription& port =
        Detail::FindConnectionPort(dynamic_cast<NodeState&>(state), mPortDirection, mPortName, mIndex);
    std::vector<uint64_t>& attached = port.mAttachedIndexes;
    // Tested before the push, so a duplicate leaves the list untouched: with {0, 2} attached, 2
    // throws, while 1 gives {0, 2, 1}, in order of attachment.
    if (std::find(attached.begin(), attached.end(), mIndex) != attached.end()) {
        throw std::runtime_error("specified port index is already occupied");
    }
    attached.push_back(mIndex);
    return true;
}

} // namespace Tervan::Graph::NodeActions
