#include "analyzer_node/AnalyzerNode.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalyzerNode, "Tervan::Graph::AnalyzerNode")

AnalyzerNode::AnalyzerNode() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
