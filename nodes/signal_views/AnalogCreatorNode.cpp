#include "signal_views/AnalogCreatorNode.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogCreatorNode, "Tervan::Graph::AnalogCreatorNode")

AnalogCreatorNode::AnalogCreatorNode() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
