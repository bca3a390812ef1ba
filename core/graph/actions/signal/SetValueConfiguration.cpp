/*
 * Gives the command its type id, whose text is also its JSON "type" member.
 */
#include "graph/actions/signal/SetValueConfiguration.h"

namespace Tervan::Graph::AnalogActions {

TERVAN_DEFINE_TYPE_ID(SetValueConfiguration, "Tervan::Graph::AnalogActions::SetValueConfiguration")

SetValueConfiguration::SetValueConfiguration() : Redux::Action(TypeId()) {}

} // namespace Tervan::Graph::AnalogActions
