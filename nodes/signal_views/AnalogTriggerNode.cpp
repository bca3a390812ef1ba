#include "signal_views/AnalogTriggerNode.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogTriggerNode, "Tervan::Graph::AnalogTriggerNode")

AnalogTriggerNode::AnalogTriggerNode() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
