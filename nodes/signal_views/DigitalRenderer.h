#pragma once

#include "graph/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the digital renderer node: not built yet, so it does nothing (see MinimalKernel).
class DigitalRenderer : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    DigitalRenderer();
};

} // namespace Tervan::Graph
