// Built with the FMA4 instruction set enabled (see CMakeLists.txt); called only where the processor has it.
#include "iir_filter/Static2By3By5IirFilter_Simd8.h"

#include "iir_filter/detail/Simd8Kernel.h"

#include <x86intrin.h>

namespace {

// Fused multiply-adds of the four-operand form.
struct Arithmetic {
    static __m256 multiply(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
    static __m256 multiplyAdd(__m256 a, __m256 b, __m256 c) { return _mm256_macc_ps(a, b, c); }
};

} // namespace

void Static2By3By5IirFilter_Simd8::runFilter_FMA4(const int16_t* input, int16_t* output, unsigned long blockCount) {
    filterBlocks8<Arithmetic>(outputColumns, state0To3Columns, state4To11Columns, state, input, output, blockCount);
}
