/*
 * Defines the action's type id and passes it to Redux::Action on construction.
 */
#include "graph/actions/node/StopExecution.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(StopExecution, "Tervan::Graph::NodeActions::StopExecution")

StopExecution::StopExecution() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
