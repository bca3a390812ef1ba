#pragma once

#include "iir_filter/SimdIirFilterPrototype.h"

#include <cstddef>
#include <vector>

// A cascade of direct form I second-order sections, y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2], each
// section's input being the previous section's output.
//
// Internal states, four per section i: 4i its input one sample back, 4i+1 two back, 4i+2 its output one back, 4i+3
// two back. A section's input is the previous section's output, so the actual states are the cascade input one and
// two back (0, 1) and each section's output one and two back (2i+2, 2i+3): 4n internal onto 2n+2 actual states.
class SimdPrototype_Static2By3IirFilter : public SimdIirFilterPrototype {
public:
    // Copies 5 x `sectionCount` coefficients, section after section in cascade order, each b0, b1, b2, a1, a2.
    SimdPrototype_Static2By3IirFilter(size_t sectionCount, const double* coefficients);

    void initializeConverter(SimdIirFilterConverter& converter) override;
    NumericVectorT<double> runFilter(NumericVectorT<double> input,
                                     std::vector<NumericVectorT<double>>& internalStates) override;

    size_t sectionCount = 0;
    std::vector<double> coefficients;
};
