/*
 * Copies a six-column filter matrix into the fixed array of sections, one row each, with checked
 * access on both sides; values after the sixth in a row are ignored.
 */
#include "graph/records/calibration/CalibrationSet.h"

#include <cstddef>

namespace Tervan::Graph {

CalibrationSet::CalibrationSet(const std::vector<std::vector<double>>& sosMatrix,
                               int64_t groupDelay,
                               int64_t impulseLength)
    : mGroupDelay(groupDelay), mImpulseLength(impulseLength) {
    for (size_t row = 0; row < sosMatrix.size(); ++row) {
        const std::vector<double>& coefficients = sosMatrix[row];
        SecondOrderSection& section = mDf1SosCoefficients.at(row);
        section.mB0 = coefficients.at(0);
        section.mB1 = coefficients.at(1);
        section.mB2 = coefficients.at(2);
        // coefficients[3] is a0, which the direct form I cascade does not use.
        section.mA1 = coefficients.at(4);
        // A row of five values that simply omits a0 is stopped here, instead of passing with a2
        // taken for a1.
        section.mA2 = coefficients.at(5);
    }
}

} // namespace Tervan::Graph
