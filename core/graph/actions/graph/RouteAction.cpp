/*
 * Defines the type id and constructor of the action that carries another action.
 */
#include "graph/actions/graph/RouteAction.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(RouteAction, "Tervan::Graph::GraphActions::RouteAction")

RouteAction::RouteAction() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::GraphActions
