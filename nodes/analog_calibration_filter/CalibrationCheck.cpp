#include "analog_calibration_filter/CalibrationCheck.h"

#include "graph/records/calibration/CalibrationDataJson.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Tervan::Graph {
namespace {

// "set 1 of "1250000.000000"": the set's channel and its rate as the key of "calibrationSets" writes it.
std::string SetName(double rate, size_t channel) {
    return "set " + std::to_string(channel) + " of \"" + RateName(rate) + "\"";
}

} // namespace

void CheckCalibration(const Calibration& calibration) {
    for (const auto& [rate, sets] : calibration.mCalibrationSets) {
        if (rate == 0.0) {
            throw std::runtime_error("The calibration data has a sample rate of 0");
        }
        for (size_t channel = 0; channel < sets.size(); ++channel) {
            const CalibrationSet& set = sets[channel];
            if (set.mImpulseLength < 0) {
                throw std::runtime_error("The calibration data has a negative impulseLength");
            }
            // The filtered samples kept begin at input sample impulseLength - groupDelay: before the stream's first
            // sample, the stores would place samples the instrument never gave.
            if (set.mGroupDelay < 0) {
                throw std::runtime_error("The calibration data has a negative groupDelay of " +
                                         std::to_string(set.mGroupDelay) + " in " + SetName(rate, channel) +
                                         ": a filter's output cannot come before its input");
            }
            if (set.mGroupDelay > set.mImpulseLength) {
                throw std::runtime_error("The calibration data has a groupDelay of " + std::to_string(set.mGroupDelay) +
                                         ", longer than the impulseLength of " + std::to_string(set.mImpulseLength) +
                                         ", in " + SetName(rate, channel) +
                                         ": its filtered samples would begin before the capture");
            }
        }
    }
}

} // namespace Tervan::Graph
