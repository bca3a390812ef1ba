/*
 * Implements the action that takes a node back to having no serialization status.
 */
#include "stores/ClearSerializationStatusPrivate.h"

#include "graph/state/NodeState.h"

namespace Tervan::Graph::StoreActions {

TERVAN_DEFINE_TYPE_ID(ClearSerializationStatusPrivate, "Tervan::Graph::StoreActions::ClearSerializationStatusPrivate")

ClearSerializationStatusPrivate::ClearSerializationStatusPrivate() : Redux::Action(TypeId()) {}

bool ClearSerializationStatusPrivate::Apply(Redux::State& state) const {
    // The cast to a reference throws before anything changes; resetting an already empty status is
    // harmless and still returns true.
    dynamic_cast<NodeState&>(state).mSerializationStatus.reset();
    return true;
}

} // namespace Tervan::Graph::StoreActions
