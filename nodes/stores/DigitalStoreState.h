#pragma once

#include "graph/state/StoreState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state record of a digital store node: its node state, the sampling configuration of the stored stream, the
// span of time it holds and its discard threshold. Adds nothing of its own to its bases.
class DigitalStoreState : public virtual SynchronousState, public StoreState {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    DigitalStoreState();
    DigitalStoreState(const DigitalStoreState& other);

    std::shared_ptr<Redux::State> Clone() const override;
    ~DigitalStoreState() override;
};

} // namespace Tervan::Graph
