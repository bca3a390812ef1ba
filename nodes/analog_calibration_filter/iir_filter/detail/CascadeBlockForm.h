#pragma once

#include "iir_filter/NumericVectorT.h"
#include "iir_filter/SimdIirFilterConverter.h"
#include "iir_filter/SimdPrototype_Static2By3IirFilter.h"

#include <cstddef>
#include <vector>

namespace IirFilterDetail {

// The block form of the five-section cascade for `blockSize` samples: one row per output and per actual state (12),
// each of blockSize + 12 coefficients (block inputs, then old states).
struct CascadeBlockForm {
    bool valid = false;
    std::vector<NumericVectorT<double>> outputs;
    std::vector<NumericVectorT<double>> states;
};

// A dependence limit: new state `state` may depend on old states below `limit` only.
struct DependenceLimit {
    size_t state = 0;
    size_t limit = 0;
};

// Derives the block form with threshold -120 dB; `valid` is false when the derivation's checks fail. Included only
// by translation units built for the baseline instruction set.
inline CascadeBlockForm deriveCascadeBlockForm(double const (*coefficients)[5],
                                               size_t blockSize,
                                               const std::vector<DependenceLimit>& limits) {
    constexpr size_t kSections = 5;
    SimdPrototype_Static2By3IirFilter prototype(kSections, coefficients[0]);
    SimdIirFilterConverter converter(blockSize, &prototype);
    for (const DependenceLimit& limit : limits) {
        converter.setActualStateDependenceLimit(limit.state, limit.limit);
    }
    CascadeBlockForm form;
    form.valid = converter.solveFilter(form.outputs, form.states, -120);
    return form;
}

// Lane `lane` of column `column` of a group whose first state is `firstState`: element `column` of state row
// firstState + lane, rounded to float.
inline float stateCoefficient(const CascadeBlockForm& form, size_t firstState, size_t lane, size_t column) {
    return static_cast<float>(form.states[firstState + lane][column]);
}

inline float outputCoefficient(const CascadeBlockForm& form, size_t lane, size_t column) {
    return static_cast<float>(form.outputs[lane][column]);
}

} // namespace IirFilterDetail
