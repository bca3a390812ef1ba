#include "signal_views/DigitalTriggerNode.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalTriggerNode, "Tervan::Graph::DigitalTriggerNode")

DigitalTriggerNode::DigitalTriggerNode() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
