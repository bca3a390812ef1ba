#pragma once

#include <cstdint>

// The five-section cascade in its 8-sample block form, filtered with 256-bit arithmetic: plain multiplies and adds
// (AVX2), or fused multiply-adds (FMA3, FMA4). The three differ in the last bits of their results.
//
// A column holds one coefficient per lane, lane i for the i-th result of its group; a group's columns are the block
// inputs 0 to 7 (oldest first) and then the old states 0, 1, 2... up to the last one the group depends on.
//
// Allocated 32-byte aligned (its alignment makes new do so): every column and the state are read with aligned loads.
// Each runFilter_ operation is built in a translation unit of its own with its instruction set enabled, and must only
// be called where the processor has it; this header holds declarations only, so that it brings no inline code into
// those translation units.
class alignas(32) Static2By3By5IirFilter_Simd8 {
public:
    // Derives the block form of the cascade from five rows of {b0, b1, b2, a1, a2}; `valid` tells whether it
    // succeeded. The state starts at zero.
    explicit Static2By3By5IirFilter_Simd8(double const (*coefficients)[5]);

    void resetState();

    // Each filters blockCount x 8 samples; `input` and `output` may be the same buffer and need no alignment.
    void runFilter_AVX2(const int16_t* input, int16_t* output, unsigned long blockCount);
    void runFilter_FMA3(const int16_t* input, int16_t* output, unsigned long blockCount);
    void runFilter_FMA4(const int16_t* input, int16_t* output, unsigned long blockCount);

    bool valid = false;
    // 8 inputs, then states 0 to 11: the 8 outputs.
    alignas(32) float outputColumns[20][8];
    // 8 inputs, then states 0 to 3: new states 0 to 3 in lanes 0 to 3; lanes 4 to 7 are 0.
    alignas(32) float state0To3Columns[12][8];
    // 8 inputs, then states 0 to 11: new states 4 to 11.
    alignas(32) float state4To11Columns[20][8];
    // States 0 to 3 and four lanes that stay 0, then states 4 to 11.
    alignas(32) float state[16];
};
