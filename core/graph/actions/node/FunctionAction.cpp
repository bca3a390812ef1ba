/*
 * Sets up the carrier with its type id; mFunction starts empty until the sender fills it.
 */
#include "graph/actions/node/FunctionAction.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(FunctionAction, "Tervan::Graph::NodeActions::FunctionAction")

FunctionAction::FunctionAction() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
