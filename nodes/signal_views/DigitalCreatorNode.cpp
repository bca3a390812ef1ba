#include "signal_views/DigitalCreatorNode.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalCreatorNode, "Tervan::Graph::DigitalCreatorNode")

DigitalCreatorNode::DigitalCreatorNode() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
