#pragma once

#include "graph/state/AnalogState.h"
#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "graph/state/NodeState.h"
#include "graph/state/ProgressState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state record of an analog trigger node: its node state, the sampling configuration of the stream it searches,
// its progress per input port, and the settings it was last given. Holds no search outcome: triggers leave the node
// as result records.
class AnalogTriggerState : public virtual AnalogState, public SynchronousState, public NodeState, public ProgressState {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogTriggerState();
    AnalogTriggerState(const AnalogTriggerState& other);

    std::shared_ptr<Redux::State> Clone() const override;
    ~AnalogTriggerState() override;

    // The settings the node searches with; all zero, disabled and BelowToAbove until the first ones arrive.
    AnalogTriggerSettingsData mAnalogTriggerSettings;
};

} // namespace Tervan::Graph
