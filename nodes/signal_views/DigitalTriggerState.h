#pragma once

#include "graph/state/DigitalState.h"
#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "graph/state/NodeState.h"
#include "graph/state/ProgressState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state record of a digital trigger node: its node state, a sampling configuration, the graph time processed per
// input port and a digital trigger settings record. What a search finds is not kept here: it leaves the node as a
// result record.
class DigitalTriggerState : public virtual DigitalState,
                            public SynchronousState,
                            public NodeState,
                            public ProgressState {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // The bases' defaults and default (disabled, falling edge on channel 0) settings.
    DigitalTriggerState();
    DigitalTriggerState(const DigitalTriggerState& other);

    std::shared_ptr<Redux::State> Clone() const override;
    ~DigitalTriggerState() override;

    DigitalTriggerSettingsData mSettings;
};

} // namespace Tervan::Graph
