#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the analog trigger node: not built yet, so it does nothing (see MinimalKernel).
class AnalogTriggerNode : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalogTriggerNode();
};

} // namespace Tervan::Graph
