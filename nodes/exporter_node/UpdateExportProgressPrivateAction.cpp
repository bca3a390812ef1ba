/*
 * Carries the export node's queue length and current progress into its state through an action,
 * instantiated once for each signal kind.
 */
#include "exporter_node/UpdateExportProgressPrivateAction.h"

#include <string>

namespace Tervan::Graph::ExporterActions {

template <SignalType Signal>
::Tervan::TypeId UpdateExportProgressPrivateAction<Signal>::TypeId() {
    static const std::string name(Signal == SignalType::Digital
                                      ? "Tervan::Graph::DigitalUpdateExportProgressPrivateAction"
                                      : "Tervan::Graph::AnalogUpdateExportProgressPrivateAction");
    return ::Tervan::TypeId(&name);
}

template <SignalType Signal>
UpdateExportProgressPrivateAction<Signal>::UpdateExportProgressPrivateAction() : Redux::Action(TypeId()) {}

template <SignalType Signal>
bool UpdateExportProgressPrivateAction<Signal>::Apply(Redux::State& state) const {
    // The reference cast throws before either member is written, so a state of the wrong type
    // stays untouched.
    auto& exporterState = dynamic_cast<ExporterState<Signal>&>(state);
    // Copied whole, set or not: an action with unset progress clears what an earlier one reported.
    exporterState.mRequestProgress = mRequestProgress;
    exporterState.mRequestsInQueue = mRequestsInQueue;
    return true;
}

template struct UpdateExportProgressPrivateAction<SignalType::Digital>;
template struct UpdateExportProgressPrivateAction<SignalType::Analog>;

} // namespace Tervan::Graph::ExporterActions
