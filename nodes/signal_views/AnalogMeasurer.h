#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the analog measurer node: not built yet, so it does nothing (see MinimalKernel).
class AnalogMeasurer : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalogMeasurer();
};

} // namespace Tervan::Graph
