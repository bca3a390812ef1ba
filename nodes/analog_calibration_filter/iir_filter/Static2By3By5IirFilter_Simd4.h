#pragma once

#include <cstdint>

// The five-section cascade in its 4-sample block form, filtered with 128-bit SSE arithmetic.
//
// A column holds one coefficient per lane, lane i for the i-th result of its group; a group's columns are the block
// inputs 0 to 3 (oldest first) and then the old states 0, 1, 2... up to the last one the group depends on. The
// groups leave out the states their results cannot depend on: a section never depends on the sections after it.
//
// Allocated 16-byte aligned (its alignment makes new do so): every column and the state are read with aligned loads.
// The header holds declarations only, so that it brings no inline code into the translation units built for other
// instruction sets.
class alignas(16) Static2By3By5IirFilter_Simd4 {
public:
    // Derives the block form of the cascade from five rows of {b0, b1, b2, a1, a2}; `valid` tells whether it
    // succeeded. The state starts at zero.
    explicit Static2By3By5IirFilter_Simd4(double const (*coefficients)[5]);

    void resetState();

    // Filters blockCount x 4 samples; `input` and `output` may be the same buffer and need no alignment.
    void runFilter_SSE(const int16_t* input, int16_t* output, unsigned long blockCount);

    bool valid = false;
    // 4 inputs, then states 0 to 11: the 4 outputs.
    alignas(16) float outputColumns[16][4];
    // 4 inputs, then states 0 to 3: new states 0 to 3.
    alignas(16) float state0To3Columns[8][4];
    // 4 inputs, then states 0 to 7: new states 4 to 7.
    alignas(16) float state4To7Columns[12][4];
    // 4 inputs, then states 0 to 11: new states 8 to 11.
    alignas(16) float state8To11Columns[16][4];
    // States 0 to 3, 4 to 7 and 8 to 11.
    alignas(16) float state[12];
};
