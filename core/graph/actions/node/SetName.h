#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <string>

namespace Tervan::Graph::NodeActions {

// Renames a node.
struct SetName : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetName();

    // std::bad_cast for a state that is not a NodeState.
    bool Apply(Redux::State& state) const override;

    std::string mName;
};

} // namespace Tervan::Graph::NodeActions
