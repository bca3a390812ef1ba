/*
 * Defines the action's type id, which the constructor hands to Redux::Action as its identity.
 */
#include "graph/actions/node/StartDeserialization.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(StartDeserialization, "Tervan::Graph::NodeActions::StartDeserialization")

StartDeserialization::StartDeserialization() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
