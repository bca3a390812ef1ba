/*
 * Supplies the type ids, construction and cloning of the export node's state, instantiated once
 * for each signal kind to match the header's extern declarations.
 */
#include "exporter_node/ExporterState.h"

#include "graph/state/CloneStateRecord.h"

#include <string>

namespace Tervan::Graph {

template <SignalType Signal>
::Tervan::TypeId ExporterState<Signal>::TypeId() {
    // The returned id is built from this string's address, so the string must be static to outlive
    // the call. Each instantiation has its own.
    static const std::string name(Signal == SignalType::Digital ? "Tervan::Graph::DigitalExporterState"
                                                                : "Tervan::Graph::AnalogExporterState");
    return ::Tervan::TypeId(&name);
}

template <SignalType Signal>
ExporterState<Signal>::ExporterState() : Redux::State(TypeId()) {}

template <SignalType Signal>
ExporterState<Signal>::ExporterState(const ExporterState& other) = default;

template <SignalType Signal>
ExporterState<Signal>::~ExporterState() = default;

template <SignalType Signal>
std::shared_ptr<Redux::State> ExporterState<Signal>::Clone() const {
    return CloneStateRecord(*this);
}

template struct ExporterState<SignalType::Digital>;
template struct ExporterState<SignalType::Analog>;

} // namespace Tervan::Graph
