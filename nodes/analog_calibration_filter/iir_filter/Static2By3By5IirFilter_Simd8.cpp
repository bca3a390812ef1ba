/*
 * Turns the derived block form on its side: each row becomes a lane and each coefficient a column,
 * so that one load serves eight results. If the derivation fails, the constructor leaves the
 * columns and state unset.
 */
#include "iir_filter/Static2By3By5IirFilter_Simd8.h"

#include "iir_filter/detail/CascadeBlockForm.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr size_t kBlock = 8;

} // namespace

Static2By3By5IirFilter_Simd8::Static2By3By5IirFilter_Simd8(double const (*coefficients)[5]) {
    using namespace IirFilterDetail;
    // States 0 to 3 (the cascade input and the first section) never depend on later sections.
    const CascadeBlockForm form = deriveCascadeBlockForm(coefficients, kBlock, {{0, 4}, {1, 4}, {2, 4}, {3, 4}});
    valid = form.valid;
    if (!valid) {
        return;
    }
    for (size_t lane = 0; lane < kBlock; ++lane) {
        for (size_t column = 0; column < 20; ++column) {
            outputColumns[column][lane] = outputCoefficient(form, lane, column);
            state4To11Columns[column][lane] = stateCoefficient(form, 4, lane, column);
        }
        for (size_t column = 0; column < 12; ++column) {
            // Rows 4 to 7 belong to the other group; zeros here keep lanes 4 to 7 of the stored
            // state at 0.
            state0To3Columns[column][lane] = lane < 4 ? stateCoefficient(form, 0, lane, column) : 0.0f;
        }
    }
    resetState();
}

void Static2By3By5IirFilter_Simd8::resetState() {
    std::fill(std::begin(state), std::end(state), 0.0f);
}
