#include "iir_filter/Static2By3By5IirFilter_Simd.h"

#include "iir_filter/Static2By3By5IirFilter_Simd4.h"
#include "iir_filter/Static2By3By5IirFilter_Simd8.h"

#include <xmmintrin.h>

#include <new>

namespace {

// Sets flush-to-zero and denormals-are-zero for its lifetime and restores the caller's control word after. A decaying
// filter state would otherwise sink into denormal floats, which cost a hundred cycles an operation and can linger
// indefinitely; the rounding mode is left as the caller set it.
class FlushDenormals {
public:
    FlushDenormals() : mSaved(_mm_getcsr()) { _mm_setcsr(mSaved | kFlushToZero | kDenormalsAreZero); }
    ~FlushDenormals() { _mm_setcsr(mSaved); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned mSaved;
};

} // namespace

Static2By3By5IirFilter_Simd::Static2By3By5IirFilter_Simd(double const (*coefficients)[5])
    : Static2By3By5IirFilter_Simd(coefficients, CpuFeatures()) {}

Static2By3By5IirFilter_Simd::Static2By3By5IirFilter_Simd(double const (*coefficients)[5], const CpuFeatures& features) {
    // The variants are over-aligned classes, so new allocates them aligned. A failed allocation leaves the filter
    // unusable rather than throwing, like a failed derivation.
    bool valid = false;
    if (features.avx2) {
        simd8.reset(new (std::nothrow) Static2By3By5IirFilter_Simd8(coefficients));
        valid = simd8 != nullptr && simd8->valid;
        kind = features.fma3 ? SimdFilterKind::FMA3 : features.fma4 ? SimdFilterKind::FMA4 : SimdFilterKind::AVX2;
    } else if (features.sse) {
        // The 4-sample kernel also uses SSE2 integer instructions, which every x86-64 processor has.
        simd4.reset(new (std::nothrow) Static2By3By5IirFilter_Simd4(coefficients));
        valid = simd4 != nullptr && simd4->valid;
        kind = SimdFilterKind::SSE;
    }
    if (!valid) {
        kind = SimdFilterKind::None;
    }
}

Static2By3By5IirFilter_Simd::~Static2By3By5IirFilter_Simd() = default;
Static2By3By5IirFilter_Simd::Static2By3By5IirFilter_Simd(Static2By3By5IirFilter_Simd&& other) noexcept = default;
Static2By3By5IirFilter_Simd& Static2By3By5IirFilter_Simd::operator=(Static2By3By5IirFilter_Simd&& other) noexcept =
    default;

void Static2By3By5IirFilter_Simd::resetState() {
    if (simd4 != nullptr) {
        simd4->resetState();
    }
    if (simd8 != nullptr) {
        simd8->resetState();
    }
}

bool Static2By3By5IirFilter_Simd::runFilter(const int16_t* input, int16_t* output, unsigned long count) {
    if (count % 8 != 0 || kind == SimdFilterKind::None) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    const FlushDenormals flush;
    switch (kind) {
        case SimdFilterKind::SSE:
            simd4->runFilter_SSE(input, output, count / 4);
            break;
        case SimdFilterKind::AVX2:
            simd8->runFilter_AVX2(input, output, count / 8);
            break;
        case SimdFilterKind::FMA3:
            simd8->runFilter_FMA3(input, output, count / 8);
            break;
        case SimdFilterKind::FMA4:
            simd8->runFilter_FMA4(input, output, count / 8);
            break;
        case SimdFilterKind::None:
            return false;
    }
    return true;
}
