#pragma once

#include "graph/state/NodeState.h"
#include "graph/state/ProgressState.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state record of a disaggregator node: its node state and, per enabled output port and index, the graph time
// just after the last sample sent there.
class DisaggregatorState : public ProgressState, public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    DisaggregatorState();
    DisaggregatorState(const DisaggregatorState& other);

    std::shared_ptr<Redux::State> Clone() const override;
    ~DisaggregatorState() override;
};

} // namespace Tervan::Graph
