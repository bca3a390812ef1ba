/*
 * Gives the state record its type id and cloning; Redux::State is a virtual base, so the most
 * derived constructor hands it that id.
 */
#include "usb_interface_node/TervanDeviceState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(TervanDeviceState, "Tervan::Graph::TervanDeviceState")

TervanDeviceState::TervanDeviceState() : Redux::State(TypeId()) {}

TervanDeviceState::TervanDeviceState(const TervanDeviceState& other) = default;

TervanDeviceState::~TervanDeviceState() = default;

std::shared_ptr<Redux::State> TervanDeviceState::Clone() const {
    return CloneStateRecord(*this);
}

} // namespace Tervan::Graph
