/*
 * Describes a chain of second-order sections to the converter, one sample at a time. Neighbouring
 * sections each hold a copy of the signal between them; runFilter updates both copies, and
 * initializeConverter declares them to be the same actual state.
 */
#include "iir_filter/SimdPrototype_Static2By3IirFilter.h"

#include "iir_filter/SimdIirFilterConverter.h"

#include <utility>

SimdPrototype_Static2By3IirFilter::SimdPrototype_Static2By3IirFilter(size_t sectionCount, const double* coefficients)
    : sectionCount(sectionCount), coefficients(coefficients, coefficients + 5 * sectionCount) {}

void SimdPrototype_Static2By3IirFilter::initializeConverter(SimdIirFilterConverter& converter) {
    converter.initialize(4 * sectionCount, 2 * sectionCount + 2);
    for (size_t section = 0; section < sectionCount; ++section) {
        // A section's input states repeat the previous section's output states; only the first section's own.
        const bool ownsInputs = section == 0;
        // Section 1, for example, maps internal states 4 and 5 to actual states 2 and 3, whose
        // canonical holders are section 0's output states 2 and 3.
        converter.mapInternalState(4 * section, 2 * section, 1.0, ownsInputs);
        converter.mapInternalState(4 * section + 1, 2 * section + 1, 1.0, ownsInputs);
        converter.mapInternalState(4 * section + 2, 2 * section + 2, 1.0, true);
        converter.mapInternalState(4 * section + 3, 2 * section + 3, 1.0, true);
    }
}

NumericVectorT<double> SimdPrototype_Static2By3IirFilter::runFilter(
    NumericVectorT<double> input, std::vector<NumericVectorT<double>>& internalStates) {
    NumericVectorT<double> x = std::move(input);
    for (size_t section = 0; section < sectionCount; ++section) {
        const double* c = &coefficients[5 * section];
        NumericVectorT<double>* s = &internalStates[4 * section];
        NumericVectorT<double> y = c[0] * x + c[1] * s[0] + c[2] * s[1] - (c[3] * s[2] + c[4] * s[3]);
        // The older slot is filled before the newer one is overwritten, and x is given up only
        // once y is computed. The new output is copied into s[2] because y itself moves on as the
        // next section's input.
        s[1] = std::move(s[0]);
        s[0] = std::move(x);
        s[3] = std::move(s[2]);
        s[2] = y;
        x = std::move(y);
    }
    return x;
}
