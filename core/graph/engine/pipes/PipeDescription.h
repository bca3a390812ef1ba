#pragma once

#include "graph/engine/pipes/PipeEndpoint.h"

namespace Tervan::Graph {

// A pipe of the graph, from an output port to an input port.
struct PipeDescription {
    PipeEndpoint mFrom;
    PipeEndpoint mTo;

    friend bool operator==(const PipeDescription& left, const PipeDescription& right) = default;
};

} // namespace Tervan::Graph
