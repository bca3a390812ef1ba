#pragma once

#include "graph/records/calibration/CalibrationSet.h"
#include "graph/records/calibration/FullScaleVoltageRange.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Tervan::Graph {

// The analog calibration of one capture device. The analog calibration filter uses only the coefficient sets; the
// other members travel with them and are published unchanged.
struct Calibration {
    // Every member equal: the gain register value present in both (and equal) or absent in both, the ranges and the
    // sets element by element, doubles with == (a NaN never compares equal).
    bool operator==(const Calibration& other) const = default;

    std::string mDeviceId;
    std::vector<FullScaleVoltageRange> mFullScaleVoltageRanges;
    // Sample rate in samples per second, looked up by exact equality, to the sets for that rate: element i for analog
    // channel i.
    std::map<double, std::vector<CalibrationSet>> mCalibrationSets;
    // Gain register value of the analog-to-digital converter. Present (0) by default.
    std::optional<uint16_t> mHittiteAdcGainRegisterValue = uint16_t{0};
};

} // namespace Tervan::Graph
