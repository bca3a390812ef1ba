#pragma once

#include "graph/engine/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the analyzer host node: not built yet, so it does nothing (see MinimalKernel).
class AnalyzerNode : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalyzerNode();
};

} // namespace Tervan::Graph
