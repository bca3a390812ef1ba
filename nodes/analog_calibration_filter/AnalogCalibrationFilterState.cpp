#include "analog_calibration_filter/AnalogCalibrationFilterState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogCalibrationFilterState, "Tervan::Graph::AnalogCalibrationFilterState")

AnalogCalibrationFilterState::AnalogCalibrationFilterState() : Redux::State(TypeId()) {}

AnalogCalibrationFilterState::AnalogCalibrationFilterState(const AnalogCalibrationFilterState& other) = default;

std::shared_ptr<Redux::State> AnalogCalibrationFilterState::Clone() const {
    return CloneStateRecord(*this);
}

AnalogCalibrationFilterState::~AnalogCalibrationFilterState() = default;

} // namespace Tervan::Graph
