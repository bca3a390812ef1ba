/*
 * Identifies the priority request by type id; the struct declares no Apply of its own.
 */
#include "graph/actions/node/SetExecutionPriority.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(SetExecutionPriority, "Tervan::Graph::NodeActions::SetExecutionPriority")

SetExecutionPriority::SetExecutionPriority() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
