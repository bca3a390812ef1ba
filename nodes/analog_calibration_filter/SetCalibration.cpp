/*
 * Carries a calibration into the filter node's state when the action is applied.
 */
#include "analog_calibration_filter/SetCalibration.h"

#include "analog_calibration_filter/AnalogCalibrationFilterState.h"

namespace Tervan::Graph::AnalogCalibrationFilterActions {

TERVAN_DEFINE_TYPE_ID(SetCalibration, "Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration")

SetCalibration::SetCalibration() : Redux::Action(TypeId()) {}

bool SetCalibration::Apply(Redux::State& state) const {
    auto& filter = dynamic_cast<AnalogCalibrationFilterState&>(state);
    filter.mCalibration = mCalibration;
    // Must follow the assignment: the snapshot copies the state's members as they are at this
    // call, pairing the new calibration with the current channel.
    filter.NoteSetting();
    return true;
}

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
