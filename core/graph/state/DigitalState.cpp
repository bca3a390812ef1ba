/*
 * Gives digital records a type id and a polymorphic copy.
 */
#include "graph/state/DigitalState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalState, "Tervan::Graph::DigitalState")

DigitalState::DigitalState() : Redux::State(TypeId()) {}

std::shared_ptr<Redux::State> DigitalState::Clone() const {
    // Record deduces to DigitalState, so a derived object arriving here fails the typeid check.
    return CloneStateRecord(*this);
}

DigitalState::~DigitalState() = default;

} // namespace Tervan::Graph
