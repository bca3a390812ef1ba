#pragma once

#include "graph/state/AnalogState.h"
#include "graph/state/StoreState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state record of an analog store node: its node state, the sampling configuration of the stored stream, the
// span of time it holds, its discard threshold and the value configuration. Adds nothing of its own to its bases.
class AnalogStoreState : public virtual AnalogState, public SynchronousState, public StoreState {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogStoreState();
    AnalogStoreState(const AnalogStoreState& other);

    std::shared_ptr<Redux::State> Clone() const override;
    ~AnalogStoreState() override;
};

} // namespace Tervan::Graph
