#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the analog renderer node: not built yet, so it does nothing (see MinimalKernel).
class AnalogRenderer : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalogRenderer();
};

} // namespace Tervan::Graph
