#pragma once

#include "iir_filter/CpuFeatures.h"
#include "iir_filter/SimdFilterKind.h"

#include <cstdint>
#include <memory>

class Static2By3By5IirFilter_Simd4;
class Static2By3By5IirFilter_Simd8;

// A cascade of five direct form I second-order sections over 16-bit samples, y = b0 x + b1 x[-1] + b2 x[-2] -
// a1 y[-1] - a2 y[-2] per section, run in single precision as a block form of 4 or 8 samples per step with the widest
// variant the processor supports. Outputs are rounded under the current rounding mode and saturated to 16 bits.
//
// The state carries from call to call, so successive calls filter one continuous stream. Not thread-safe: one thread
// at a time.
class Static2By3By5IirFilter_Simd {
public:
    // Five rows of {b0, b1, b2, a1, a2}, row 0 filtering the input. Never fails: without a usable variant getKind()
    // is None and every runFilter call returns false.
    explicit Static2By3By5IirFilter_Simd(double const (*coefficients)[5]);
    // Chooses by `features` instead of this processor's: a variant the processor lacks must then never be run.
    Static2By3By5IirFilter_Simd(double const (*coefficients)[5], const CpuFeatures& features);
    ~Static2By3By5IirFilter_Simd();

    Static2By3By5IirFilter_Simd(const Static2By3By5IirFilter_Simd&) = delete;
    Static2By3By5IirFilter_Simd& operator=(const Static2By3By5IirFilter_Simd&) = delete;
    Static2By3By5IirFilter_Simd(Static2By3By5IirFilter_Simd&& other) noexcept;
    Static2By3By5IirFilter_Simd& operator=(Static2By3By5IirFilter_Simd&& other) noexcept;

    SimdFilterKind getKind() const { return kind; }

    // Back to the state of a new filter.
    void resetState();

    // Filters `count` samples from `input` into `output` (which may be the same buffer; no alignment needed). False,
    // with nothing read or written, when `count` is not a multiple of 8 or the kind is None.
    bool runFilter(const int16_t* input, int16_t* output, unsigned long count);

private:
    SimdFilterKind kind = SimdFilterKind::None;
    std::unique_ptr<Static2By3By5IirFilter_Simd4> simd4;
    std::unique_ptr<Static2By3By5IirFilter_Simd8> simd8;
};
