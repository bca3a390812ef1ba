/*
 * Defines the type id of the discard command, whose text its JSON carries as "type".
 */
#include "graph/actions/signal/SetDiscardDataOlderThan.h"

namespace Tervan::Graph::StoreActions {

TERVAN_DEFINE_TYPE_ID(SetDiscardDataOlderThan, "Tervan::Graph::StoreActions::SetDiscardDataOlderThan")

SetDiscardDataOlderThan::SetDiscardDataOlderThan() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::StoreActions
