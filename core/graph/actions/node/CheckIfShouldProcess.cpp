/*
 * Builds an action without payload, so the type id given to the base is its whole content.
 */
#include "graph/actions/node/CheckIfShouldProcess.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(CheckIfShouldProcess, "Tervan::Graph::NodeActions::CheckIfShouldProcess")

CheckIfShouldProcess::CheckIfShouldProcess() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
