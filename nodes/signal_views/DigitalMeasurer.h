#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the digital measurer node: not built yet, so it does nothing (see MinimalKernel).
class DigitalMeasurer : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    DigitalMeasurer();
};

} // namespace Tervan::Graph
