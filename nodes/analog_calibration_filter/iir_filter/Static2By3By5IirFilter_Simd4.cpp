#include "iir_filter/Static2By3By5IirFilter_Simd4.h"

#include "iir_filter/detail/CascadeBlockForm.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>

namespace {

constexpr size_t kBlock = 4;

} // namespace

Static2By3By5IirFilter_Simd4::Static2By3By5IirFilter_Simd4(double const (*coefficients)[5]) {
    using namespace IirFilterDetail;
    // States 0 to 3 (the cascade input and the first section) never depend on later sections, nor 4 to 7 on the
    // sections after the third.
    const CascadeBlockForm form =
        deriveCascadeBlockForm(coefficients, kBlock, {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 8}});
    valid = form.valid;
    if (!valid) {
        return;
    }
    for (size_t lane = 0; lane < kBlock; ++lane) {
        for (size_t column = 0; column < 16; ++column) {
            outputColumns[column][lane] = outputCoefficient(form, lane, column);
            state8To11Columns[column][lane] = stateCoefficient(form, 8, lane, column);
        }
        for (size_t column = 0; column < 8; ++column) {
            state0To3Columns[column][lane] = stateCoefficient(form, 0, lane, column);
        }
        for (size_t column = 0; column < 12; ++column) {
            state4To7Columns[column][lane] = stateCoefficient(form, 4, lane, column);
        }
    }
    resetState();
}

void Static2By3By5IirFilter_Simd4::resetState() {
    std::fill(std::begin(state), std::end(state), 0.0f);
}

namespace {

template <int Lane>
__m128 broadcast(__m128 vector) {
    return _mm_shuffle_ps(vector, vector, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
}

__m128 column(const float (*columns)[4], size_t index) {
    return _mm_load_ps(columns[index]);
}

// column(first) x v0 + column(first + 1) x v1 + column(first + 2) x v2 + column(first + 3) x v3, for the lanes of
// `values`, in two chains.
__m128 products4(const float (*columns)[4], size_t first, __m128 values) {
    const __m128 even = _mm_add_ps(_mm_mul_ps(column(columns, first), broadcast<0>(values)),
                                   _mm_mul_ps(column(columns, first + 2), broadcast<2>(values)));
    const __m128 odd = _mm_add_ps(_mm_mul_ps(column(columns, first + 1), broadcast<1>(values)),
                                  _mm_mul_ps(column(columns, first + 3), broadcast<3>(values)));
    return _mm_add_ps(even, odd);
}

} // namespace

void Static2By3By5IirFilter_Simd4::runFilter_SSE(const int16_t* input, int16_t* output, unsigned long blockCount) {
    __m128 states0To3 = _mm_load_ps(state);
    __m128 states4To7 = _mm_load_ps(state + 4);
    __m128 states8To11 = _mm_load_ps(state + 8);
    const __m128 highest = _mm_set1_ps(32767.0f);
    const __m128 lowest = _mm_set1_ps(-32768.0f);
    for (unsigned long block = 0; block < blockCount; ++block) {
        const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + block * kBlock));
        // Sign-extend the four 16-bit samples to 32 bits; every int16 converts to float exactly.
        const __m128 inputs = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16));

        // The parts of the inputs first: they do not wait for the previous block.
        const __m128 outputsIn = products4(outputColumns, 0, inputs);
        const __m128 next0To3In = products4(state0To3Columns, 0, inputs);
        const __m128 next4To7In = products4(state4To7Columns, 0, inputs);
        const __m128 next8To11In = products4(state8To11Columns, 0, inputs);

        const __m128 outputs =
            _mm_add_ps(_mm_add_ps(outputsIn, products4(outputColumns, 4, states0To3)),
                       _mm_add_ps(products4(outputColumns, 8, states4To7), products4(outputColumns, 12, states8To11)));
        const __m128 next0To3 = _mm_add_ps(next0To3In, products4(state0To3Columns, 4, states0To3));
        const __m128 next4To7 = _mm_add_ps(_mm_add_ps(next4To7In, products4(state4To7Columns, 4, states0To3)),
                                           products4(state4To7Columns, 8, states4To7));
        const __m128 next8To11 = _mm_add_ps(
            _mm_add_ps(next8To11In, products4(state8To11Columns, 4, states0To3)),
            _mm_add_ps(products4(state8To11Columns, 8, states4To7), products4(state8To11Columns, 12, states8To11)));
        states0To3 = next0To3;
        states4To7 = next4To7;
        states8To11 = next8To11;

        // Clamped before the conversion, which would turn anything beyond 32 bits into the lowest integer; a NaN
        // comes out as the highest value. Rounds under the current rounding mode.
        const __m128 clamped = _mm_max_ps(_mm_min_ps(outputs, highest), lowest);
        const __m128i integers = _mm_cvtps_epi32(clamped);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(output + block * kBlock), _mm_packs_epi32(integers, integers));
    }
    _mm_store_ps(state, states0To3);
    _mm_store_ps(state + 4, states4To7);
    _mm_store_ps(state + 8, states8To11);
}
