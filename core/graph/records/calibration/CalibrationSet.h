#pragma once

#include "graph/records/calibration/Df1SosCoefficients.h"

#include <cstdint>
#include <vector>

namespace Tervan::Graph {

// The correction filter of one analog channel at one sample rate.
struct CalibrationSet {
    // All coefficients zero, no delay.
    CalibrationSet() = default;

    // From a second-order-section matrix whose row r holds section r as b0, b1, b2, a0, a1, a2. a0 is dropped and
    // the other five are taken unchanged (not divided by a0); sections without a row stay zero. A sixth row, or a
    // row of fewer than six values, throws std::out_of_range.
    CalibrationSet(const std::vector<std::vector<double>>& sosMatrix, int64_t groupDelay, int64_t impulseLength);

    // Every coefficient, the delay and the length equal; coefficients with ==, so a NaN never compares equal.
    bool operator==(const CalibrationSet& other) const = default;

    Df1SosCoefficients mDf1SosCoefficients{};
    // Group delay of the cascade, in samples.
    int64_t mGroupDelay = 0;
    // Length of the cascade's impulse response, in samples.
    int64_t mImpulseLength = 0;
};

} // namespace Tervan::Graph
