#include "exporter_node/ExporterNode.h"

#include <string>

namespace Tervan::Graph {

template <char SignalType>
::Tervan::TypeId ExporterNode<SignalType>::TypeId() {
    static const std::string name(SignalType == 'D' ? "Tervan::Graph::DigitalExporterNode"
                                                    : "Tervan::Graph::AnalogExporterNode");
    return ::Tervan::TypeId(&name);
}

template <char SignalType>
ExporterNode<SignalType>::ExporterNode() : MinimalKernel(TypeId()) {}

template class ExporterNode<'D'>;
template class ExporterNode<'A'>;

} // namespace Tervan::Graph
