#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::AnalogCalibrationFilterActions {

// A client's command that an analog calibration filter node filter with the calibration sets of an analog channel
// from its next stream on.
struct SetChannel : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetChannel();

    // Sets the state's channel to mChannel and returns true. std::bad_cast for a state that is not an
    // AnalogCalibrationFilterState.
    bool Apply(Redux::State& state) const override;

    int64_t mChannel = 0;
};

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
