#pragma once

#include "graph/engine/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the capture interface node: not built yet, so it does nothing (see MinimalKernel).
class UsbInterfaceNode : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    UsbInterfaceNode();
};

} // namespace Tervan::Graph
