/*
 * Carries a channel number into the filter node's state when the action is applied.
 */
#include "analog_calibration_filter/SetChannel.h"

#include "analog_calibration_filter/AnalogCalibrationFilterState.h"

namespace Tervan::Graph::AnalogCalibrationFilterActions {

TERVAN_DEFINE_TYPE_ID(SetChannel, "Tervan::Graph::AnalogCalibrationFilterActions::SetChannel")

SetChannel::SetChannel() : Redux::Action(TypeId()) {}

bool SetChannel::Apply(Redux::State& state) const {
    auto& filter = dynamic_cast<AnalogCalibrationFilterState&>(state);
    filter.mChannel = mChannel;
    // Called after the assignment so that the snapshot pairs the new channel with the calibration
    // already held, if any.
    filter.NoteSetting();
    return true;
}

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
