#pragma once

#include "graph/engine/AcceptedApis.h"
#include "graph/state/NodeCategory.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/engine/PortDescription.h"
#include "graph/serialization/SerializationStatus.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace Tervan::Graph {

// The state every node has in its store. A node kind's own state class combines NodeState (directly or through
// StoreState) with any of the state bases; every path to Redux::State is virtual, so the combined record holds one
// Redux::State and one type id, that of the node kind's class, which its constructor passes to Redux::State itself:
//     class AnalogStoreState : public virtual AnalogState, public SynchronousState, public StoreState {
//     public:
//         AnalogStoreState() : Redux::State(TypeId()) {}
//         std::shared_ptr<Redux::State> Clone() const override { return CloneStateRecord(*this); }
//         ...
//     };
// The kind's GetInitialState hands the record out with NodeStatePart.
//
// Published records are immutable: a dispatch changes a clone (see Redux::State).
class NodeState : public virtual Redux::State {
public:
    TERVAN_DECLARE_TYPE_ID();

    NodeState();

    std::shared_ptr<Redux::State> Clone() const override;
    ~NodeState() override;

    std::string mName = "unnamed";
    NodeCategory mCategory = NodeCategory::Node;
    // The memory the node reports as used, in bytes.
    uint64_t mMemoryBytes = 0;
    NodeExecutionState mExecutionState = NodeExecutionState::Invalid;
    // Orders the node's worker among the kernel executor's workers.
    uint64_t mExecutionPriority = 0;
    // The type name of the programming interface the node offers, if any.
    std::optional<std::string> mApiProvided;
    // The interfaces the node accepts; empty when it accepts none.
    std::optional<AcceptedApis> mApisAccepted;
    // Ports by name; their order is unspecified.
    std::unordered_map<std::string, PortDescription> mInputPorts;
    std::unordered_map<std::string, PortDescription> mOutputPorts;
    // Present once a serialization or deserialization has reported progress.
    std::optional<SerializationStatus> mSerializationStatus;
};

// The NodeState part of a node kind's state record, as the kind's GetInitialState returns it: the pointer addresses
// the NodeState subobject and shares ownership of the whole record, which is freed as its own class.
template <std::derived_from<NodeState> Record>
std::shared_ptr<NodeState> NodeStatePart(std::shared_ptr<Record> record) {
    NodeState* part = record.get();
    return std::shared_ptr<NodeState>(std::move(record), part);
}

} // namespace Tervan::Graph
