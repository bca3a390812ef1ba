#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the digital creator node: not built yet, so it does nothing (see MinimalKernel).
class DigitalCreatorNode : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    DigitalCreatorNode();
};

} // namespace Tervan::Graph
