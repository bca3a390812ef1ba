// The baseline variant of the wave loops (SSE2, which every x86-64 processor has, or the target's own vectors
// elsewhere), the choice of variant, and the bounds the loops rely on.
#include "vantix_interface/simulation/detail/WaveKernels.h"

#include "vantix_interface/simulation/detail/WaveLoops.h"

#include <cmath>

namespace WaveKernels {

namespace {

constexpr int kBaselineWidth = 2;

constexpr Kernels kBaseline{"baseline",
                            TimesLoop<kBaselineWidth>,
                            SineLoop<kBaselineWidth>,
                            SquareLoop<kBaselineWidth>,
                            TriangleLoop<kBaselineWidth>,
                            SawToothLoop<kBaselineWidth>};

// Beyond this ratio of minimum to range the scaling's rounding grows past what SineMargin allows for.
constexpr double kLargestMinimumToRange = 1048576.0; // 2^20
constexpr double kUnitRoundoff = 0x1p-53;

#if defined(__x86_64__) || defined(_M_X64)
bool RunsAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool RunsAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#else
bool RunsAvx2() {
    return false;
}

bool RunsAvx512() {
    return false;
}
#endif

} // namespace

bool IsBoundedScale(const Scale& scale) {
    return std::isfinite(scale.mMinimum) && std::isfinite(scale.mRange * kLargestCode) && scale.mRange != 0.0 &&
           std::fabs(scale.mMinimum) <= kLargestMinimumToRange * std::fabs(scale.mRange);
}

// The scaled value of a fraction f in [0, 1] is within 4095 u (5 + |minimum / range|) (1 + 8u) of 4095 f, u = 2^-53:
// the product with the range, the subtraction of the minimum and the products and quotient with 4095 and the range
// round once each (4 u of 4095 f), and the addition of the minimum rounds a value of at most |f range| + |minimum|,
// which the division by the range carries over as u (|f| + |minimum / range|). A fraction from the evaluated sine is
// within kSineErrorBound / 2 + 2^-53 of the expression's, and its product with 4095 rounds once more (2^-42): the
// margin covers all of it.
double SineMargin(const Scale& scale) {
    const double scaling = kLargestCode * kUnitRoundoff * (6.0 + 2.0 * std::fabs(scale.mMinimum / scale.mRange));
    return kLargestCode * (0.5 * kSineErrorBound + 4.0 * kUnitRoundoff) + scaling;
}

const Kernels& Get() {
    static const Kernels& chosen = *Supported().back();
    return chosen;
}

std::vector<const Kernels*> Supported() {
    std::vector<const Kernels*> kernels{&kBaseline};
    if (Avx2() != nullptr && RunsAvx2()) {
        kernels.push_back(Avx2());
    }
    if (Avx512() != nullptr && RunsAvx512()) {
        kernels.push_back(Avx512());
    }
    return kernels;
}

double EvaluatedSine(double argument, double& peakDistance) {
    Lanes<kBaselineWidth>::D distance;
    const double sine = Sine<kBaselineWidth>(Splat<kBaselineWidth>(argument), distance)[0];
    peakDistance = distance[0];
    return sine;
}

} // namespace WaveKernels
