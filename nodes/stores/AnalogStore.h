#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the analog store node: not built yet, so it does nothing (see MinimalKernel).
class AnalogStore : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalogStore();
};

} // namespace Tervan::Graph
