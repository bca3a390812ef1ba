#pragma once

// The block step of the 8-sample variants, included by each variant's translation unit, which is built with its own
// instruction set and supplies the multiply-add. Everything here has internal linkage, so that the linker can never
// let one variant's copy of a function stand in for another's.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

template <int Lane>
inline __m256 broadcast8(__m256 vector) {
    return _mm256_permutevar8x32_ps(vector, _mm256_set1_epi32(Lane));
}

inline __m256 column8(const float (*columns)[8], size_t index) {
    return _mm256_load_ps(columns[index]);
}

// column(first) x v[0] + ... + column(first + 3) x v[3], for four values broadcast from lanes From to From + 3 of
// `values`, in two chains.
template <typename Arithmetic, int From>
inline __m256 products4(const float (*columns)[8], size_t first, __m256 values) {
    __m256 even = Arithmetic::multiply(column8(columns, first), broadcast8<From>(values));
    __m256 odd = Arithmetic::multiply(column8(columns, first + 1), broadcast8<From + 1>(values));
    even = Arithmetic::multiplyAdd(column8(columns, first + 2), broadcast8<From + 2>(values), even);
    odd = Arithmetic::multiplyAdd(column8(columns, first + 3), broadcast8<From + 3>(values), odd);
    return _mm256_add_ps(even, odd);
}

// The same for the eight lanes of `values`.
template <typename Arithmetic>
inline __m256 products8(const float (*columns)[8], size_t first, __m256 values) {
    return _mm256_add_ps(products4<Arithmetic, 0>(columns, first, values),
                         products4<Arithmetic, 4>(columns, first + 4, values));
}

// Filters blockCount blocks of 8 samples with the columns and state of a Static2By3By5IirFilter_Simd8.
// `state` holds states 0 to 3 (and four zero lanes), then states 4 to 11.
template <typename Arithmetic>
inline void filterBlocks8(const float (*outputColumns)[8],
                          const float (*state0To3Columns)[8],
                          const float (*state4To11Columns)[8],
                          float* state,
                          const int16_t* input,
                          int16_t* output,
                          unsigned long blockCount) {
    __m256 states0To3 = _mm256_load_ps(state);
    __m256 states4To11 = _mm256_load_ps(state + 8);
    const __m256 highest = _mm256_set1_ps(32767.0f);
    const __m256 lowest = _mm256_set1_ps(-32768.0f);
    for (unsigned long block = 0; block < blockCount; ++block) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + block * 8));
        // Every int16 converts to float exactly.
        const __m256 inputs = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(raw));

        // The parts of the inputs do not wait for the previous block; the state parts, which do, are summed in
        // short chains.
        const __m256 outputsIn = products8<Arithmetic>(outputColumns, 0, inputs);
        const __m256 next0To3In = products8<Arithmetic>(state0To3Columns, 0, inputs);
        const __m256 next4To11In = products8<Arithmetic>(state4To11Columns, 0, inputs);

        const __m256 outputs =
            _mm256_add_ps(_mm256_add_ps(outputsIn, products4<Arithmetic, 0>(outputColumns, 8, states0To3)),
                          products8<Arithmetic>(outputColumns, 12, states4To11));
        const __m256 next0To3 = _mm256_add_ps(next0To3In, products4<Arithmetic, 0>(state0To3Columns, 8, states0To3));
        const __m256 next4To11 =
            _mm256_add_ps(_mm256_add_ps(next4To11In, products4<Arithmetic, 0>(state4To11Columns, 8, states0To3)),
                          products8<Arithmetic>(state4To11Columns, 12, states4To11));
        states0To3 = next0To3;
        states4To11 = next4To11;

        // Clamped before the conversion, which would turn anything beyond 32 bits into the lowest integer; a NaN
        // comes out as the highest value. Rounds under the current rounding mode.
        const __m256i integers = _mm256_cvtps_epi32(_mm256_max_ps(_mm256_min_ps(outputs, highest), lowest));
        const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(integers), _mm256_extracti128_si256(integers, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + block * 8), packed);
    }
    _mm256_store_ps(state, states0To3);
    _mm256_store_ps(state + 8, states4To11);
}

} // namespace
