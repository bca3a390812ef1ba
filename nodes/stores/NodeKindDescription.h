#pragma once

#include "graph/state/NodeState.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tervan::Graph {

// What a node kind declares in its first state: its ports and the interfaces it provides or accepts. A kind keeps one
// constant description and builds its initial state from it:
//     std::shared_ptr<NodeState> GetInitialState() { return Description().MakeInitialState<AnalogStoreState>(); }
struct NodeKindDescription {
    struct PortSpec {
        std::string mName;
        uint64_t mLength = 0;
        // Type ids of the records the port carries, in the kind's order.
        std::vector<std::string> mSupportedDataTypes;
    };

    std::vector<PortSpec> mInputPorts;
    std::vector<PortSpec> mOutputPorts;
    // Type id of the interface the kind hands out through GetApi.
    std::optional<std::string> mApiProvided;
    // Type id of the one interface the kind takes through SetApi.
    std::optional<std::string> mApiAccepted;

    // A new record of class Record (allocated with its reference count) whose NodeState members are the first state
    // of every node: "unnamed", category Node, no memory, Invalid, priority 0, no serialization status, and the ports
    // and interfaces above with nothing attached or connected.
    template <std::derived_from<NodeState> Record = NodeState>
    std::shared_ptr<NodeState> MakeInitialState() const {
        auto record = std::make_shared<Record>();
        FillInitialState(*record);
        return NodeStatePart(std::move(record));
    }

    // Sets the NodeState members of `state` as MakeInitialState does.
    void FillInitialState(NodeState& state) const;
};

} // namespace Tervan::Graph
