#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the analog creator node: not built yet, so it does nothing (see MinimalKernel).
class AnalogCreatorNode : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalogCreatorNode();
};

} // namespace Tervan::Graph
