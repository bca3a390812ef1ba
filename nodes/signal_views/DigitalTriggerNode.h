#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the digital trigger node: not built yet, so it does nothing (see MinimalKernel).
class DigitalTriggerNode : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    DigitalTriggerNode();
};

} // namespace Tervan::Graph
