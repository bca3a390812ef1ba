#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the digital store node: not built yet, so it does nothing (see MinimalKernel).
class DigitalStore : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    DigitalStore();
};

} // namespace Tervan::Graph
