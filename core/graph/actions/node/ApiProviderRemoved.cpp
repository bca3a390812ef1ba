/*
 * Gives the slot-index message its type id, which the constructor hands to the base.
 */
#include "graph/actions/node/ApiProviderRemoved.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(ApiProviderRemoved, "Tervan::Graph::NodeActions::ApiProviderRemoved")

ApiProviderRemoved::ApiProviderRemoved() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::NodeActions
