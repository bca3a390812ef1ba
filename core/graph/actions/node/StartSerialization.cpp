/*
 * Defines the action's type id, which the constructor passes on to Redux::Action.
 */
#include "graph/actions/node/StartSerialization.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(StartSerialization, "Tervan::Graph::NodeActions::StartSerialization")

StartSerialization::StartSerialization() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
