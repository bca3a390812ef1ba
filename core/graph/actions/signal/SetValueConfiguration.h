#pragma once

#include "graph/state/ValueConfiguration.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::AnalogActions {

// A client's command to change an analog node's value configuration. The node kinds that accept it act on it in
// thunks of their own (the analog store passes it on as SetValueConfigurationPrivate).
struct SetValueConfiguration : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetValueConfiguration();

    ValueConfiguration mValue;
};

} // namespace Tervan::Graph::AnalogActions
