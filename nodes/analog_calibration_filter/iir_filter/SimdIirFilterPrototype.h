#pragma once

#include "iir_filter/NumericVectorT.h"

#include <vector>

class SimdIirFilterConverter;

// A filter described one sample at a time, for SimdIirFilterConverter to turn into its block form. The converter runs
// it on linear combinations instead of numbers, so every operation on the values must be linear.
class SimdIirFilterPrototype {
public:
    virtual ~SimdIirFilterPrototype() = default;

    // Declares the internal and actual state counts on `converter` (initialize) and maps every internal state.
    virtual void initializeConverter(SimdIirFilterConverter& converter) = 0;

    // Filters one input sample: returns the output and updates the internal states in place.
    virtual NumericVectorT<double> runFilter(NumericVectorT<double> input,
                                             std::vector<NumericVectorT<double>>& internalStates) = 0;
};
