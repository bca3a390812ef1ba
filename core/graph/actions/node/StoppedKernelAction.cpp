/*
 * Defines the action's type id and passes it to Redux::Action; the function starts empty.
 */
#include "graph/actions/node/StoppedKernelAction.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(StoppedKernelAction, "Tervan::Graph::NodeActions::StoppedKernelAction")

StoppedKernelAction::StoppedKernelAction() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
