#include "analog_calibration_filter/AnalogCalibrationFilter.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogCalibrationFilter, "Tervan::Graph::AnalogCalibrationFilter")

AnalogCalibrationFilter::AnalogCalibrationFilter() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
