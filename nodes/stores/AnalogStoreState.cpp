/*
 * Gives the analog store's state record its type id and lets it be duplicated through its base
 * type.
 */
#include "stores/AnalogStoreState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogStoreState, "Tervan::Graph::AnalogStoreState")

AnalogStoreState::AnalogStoreState() : Redux::State(TypeId()) {}

// As the most derived class, this one copies the virtual bases itself, once each.
AnalogStoreState::AnalogStoreState(const AnalogStoreState& other) = default;

std::shared_ptr<Redux::State> AnalogStoreState::Clone() const {
    return CloneStateRecord(*this);
}

AnalogStoreState::~AnalogStoreState() = default;

} // namespace Tervan::Graph
