#pragma once

#include "graph/engine/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the export nodes, one per signal type: 'D' exports digital samples (type id
// "Tervan::Graph::DigitalExporterNode"), 'A' analog samples ("Tervan::Graph::AnalogExporterNode"). Not built yet, so
// it does nothing (see MinimalKernel).
template <char SignalType>
class ExporterNode : public MinimalKernel {
    static_assert(SignalType == 'D' || SignalType == 'A', "exporters exist for digital ('D') and analog ('A') signals");

public:
    TERVAN_DECLARE_TYPE_ID();

    ExporterNode();
};

// Instantiated once, in ExporterNode.cpp, so that each type id string exists once.
extern template class ExporterNode<'D'>;
extern template class ExporterNode<'A'>;

} // namespace Tervan::Graph
