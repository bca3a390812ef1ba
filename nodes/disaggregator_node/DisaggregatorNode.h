#pragma once

#include "graph/engine/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the disaggregator node: not built yet, so it does nothing (see MinimalKernel).
class DisaggregatorNode : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    DisaggregatorNode();
};

} // namespace Tervan::Graph
