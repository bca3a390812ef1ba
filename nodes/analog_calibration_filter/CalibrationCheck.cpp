#include "analog_calibration_filter/CalibrationCheck.h"

#include <cstdint>
#include <stdexcept>

namespace Tervan::Graph {

void CheckCalibration(const Calibration& calibration) {
    for (const auto& [rate, sets] : calibration.mCalibrationSets) {
        if (rate == 0.0) {
            throw std::runtime_error("The calibration data has a sample rate of 0");
        }
        for (const CalibrationSet& set : sets) {
            if (set.mImpulseLength < 0) {
                throw std::runtime_error("The calibration data has a negative impulseLength");
            }
            int64_t shift = 0;
            if (__builtin_sub_overflow(set.mImpulseLength, set.mGroupDelay, &shift)) {
                throw std::runtime_error("The calibration data has a groupDelay too far from its impulseLength");
            }
        }
    }
}

} // namespace Tervan::Graph
