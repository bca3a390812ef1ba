/*
 * Gives the digital store's state record its type id and lets it be duplicated through its base
 * type.
 */
#include "stores/DigitalStoreState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalStoreState, "Tervan::Graph::DigitalStoreState")

DigitalStoreState::DigitalStoreState() : Redux::State(TypeId()) {}

// As the most derived class, this one copies the virtual bases itself, once each.
DigitalStoreState::DigitalStoreState(const DigitalStoreState& other) = default;

std::shared_ptr<Redux::State> DigitalStoreState::Clone() const {
    return CloneStateRecord(*this);
}

DigitalStoreState::~DigitalStoreState() = default;

} // namespace Tervan::Graph
