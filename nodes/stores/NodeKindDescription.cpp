/*
 * Turns a node kind's constant description into the NodeState members a new node starts with,
 * leaving members of derived records untouched.
 */
#include "stores/NodeKindDescription.h"

namespace Tervan::Graph {

void NodeKindDescription::FillInitialState(NodeState& state) const {
    state.mName = "unnamed";
    state.mCategory = NodeCategory::Node;
    state.mMemoryBytes = 0;
    state.mExecutionState = NodeExecutionState::Invalid;
    state.mExecutionPriority = 0;
    state.mApiProvided = mApiProvided;
    // Cleared first, so a state that was filled before keeps no interface the description lacks.
    state.mApisAccepted.reset();
    if (mApiAccepted.has_value()) {
        AcceptedApis accepted;
        accepted.mCompatibleTypes.push_back(*mApiAccepted);
        state.mApisAccepted = std::move(accepted);
    }
    state.mInputPorts.clear();
    for (const auto& port : mInputPorts) {
        // The empty braces leave the port with no attached indexes, so
        // NodeKindFrame::CountAttached gives 0 for it. If two specs share a name, the later one
        // replaces the earlier.
        state.mInputPorts.insert_or_assign(port.mName, PortDescription{port.mLength, port.mSupportedDataTypes, {}});
    }
    state.mOutputPorts.clear();
    for (const auto& port : mOutputPorts) {
        state.mOutputPorts.insert_or_assign(port.mName, PortDescription{port.mLength, port.mSupportedDataTypes, {}});
    }
    state.mSerializationStatus.reset();
}

} // namespace Tervan::Graph
