#include "disaggregator_node/DisaggregatorNode.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DisaggregatorNode, "Tervan::Graph::DisaggregatorNode")

DisaggregatorNode::DisaggregatorNode() : MinimalKernel(TypeId(), RawBytes::Carried) {}

} // namespace Tervan::Graph
