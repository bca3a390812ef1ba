#pragma once

#include <cstdint>

// The variant a Static2By3By5IirFilter_Simd filters with.
enum class SimdFilterKind : int32_t {
    None = 0, // no usable variant: every runFilter call fails
    SSE = 1,  // 4 samples per step, 128-bit
    AVX2 = 2, // 8 samples per step, 256-bit multiplies and adds
    FMA3 = 3, // 8 samples per step, 256-bit fused multiply-adds
    FMA4 = 4, // 8 samples per step, 256-bit fused multiply-adds of the four-operand form
};
