#pragma once

#include "graph/records/calibration/Calibration.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::AnalogCalibrationFilterActions {

// A client's command that an analog calibration filter node use a device's calibration data from its next stream on.
struct SetCalibration : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetCalibration();

    // Replaces the state's calibration by a copy of mCalibration and returns true. std::bad_cast for a state that is
    // not an AnalogCalibrationFilterState.
    bool Apply(Redux::State& state) const override;

    // A default Calibration (no sets) until set.
    Calibration mCalibration;
};

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
