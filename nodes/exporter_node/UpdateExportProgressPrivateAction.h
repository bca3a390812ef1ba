#pragma once

#include "exporter_node/ExporterState.h"
#include "exporter_node/SignalType.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <optional>

namespace Tervan::Graph::ExporterActions {

// The export node's own report of its queue and of the request in progress; dispatched only into its own store and
// never converted to JSON. Type ids "Tervan::Graph::DigitalUpdateExportProgressPrivateAction" and
// "Tervan::Graph::AnalogUpdateExportProgressPrivateAction".
template <SignalType Signal>
struct UpdateExportProgressPrivateAction : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    UpdateExportProgressPrivateAction();

    // Sets both exporter members of the state; the node and analog parts stay. A state that is not an ExporterState
    // of this kind throws std::bad_cast. Returns true: no reducer runs for it.
    bool Apply(Redux::State& state) const override;

    // Unset when no request is in progress.
    std::optional<typename ExporterState<Signal>::RequestProgress> mRequestProgress;
    uint64_t mRequestsInQueue = 0;
};

extern template struct UpdateExportProgressPrivateAction<SignalType::Digital>;
extern template struct UpdateExportProgressPrivateAction<SignalType::Analog>;

} // namespace Tervan::Graph::ExporterActions
