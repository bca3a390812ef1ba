// The wave loops over vectors of `Width` doubles, written once and compiled by each kernel unit for its own instruction
// set. Only those units include this file. Everything here has internal linkage and calls no library function, so
// that no code built for one instruction set can stand in for another unit's.
//
// Exactness: every operation is one IEEE-754 double operation, rounded to nearest, in the order of the waves'
// expressions; vector lanes round exactly as scalar ones. The units are compiled with -ffp-contract=off, so no
// multiply and add are fused into one rounding, and without -ffast-math, so nothing is reassociated.
#pragma once

#include "vantix_interface/simulation/detail/WaveKernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <int Width>
struct Lanes {
    typedef double D __attribute__((vector_size(8 * Width)));
    typedef int64_t I __attribute__((vector_size(8 * Width)));
    typedef int32_t C __attribute__((vector_size(4 * Width)));
    typedef int16_t H __attribute__((vector_size(2 * Width)));
};

// 2^52: adding it rounds a double in [0, 2^52) to an integer, to nearest.
constexpr double kTwo52 = 4503599627370496.0;
// 1.5 x 2^52: the same for a double in (-2^51, 2^51); the sum's lowest mantissa bit is the integer's parity.
constexpr double kRoundingBias = 6755399441055744.0;
constexpr double kLargestCode = 4095.0;

// Sine by reduction modulo pi and a Taylor polynomial.
//
// k = the integer nearest to arg x (1/pi); with |arg| <= 2^40, |k| < 2^39. pi = P1 + P2 + P3 + P4 + e: P1 to P3 hold 14
// significant bits each, so k x Pi is exact for them, and |e| < 2^-100. r = (((arg - k P1) - k P2) - k P3) - k P4:
// arg - k P1 is exact (P1 < pi, and arg and k P1 lie within a factor of 2 of each other for k != 0, so the
// subtraction is exact; for k = 0 it is arg itself); the remaining steps round values below 2^11, 2^1.1 and 2 in
// magnitude, so |r - (arg - k pi)| < 2^-39.9. |arg/pi - k| <= 1/2 + 2^-12, so |r| < 1.5712.
// sin(arg) = (-1)^k sin(arg - k pi), and the odd Taylor polynomial of degree 13 is within 1.5712^15 / 15! < 6.72e-10
// of the sine on |r| < 1.5712; its coefficients, rounded to doubles, move it by less than 2^-51, and its evaluation
// rounds 15 times, on values below 4 in magnitude, less than 2^-48 altogether. With the library's own sine within a
// few units in the last place (2^-50) of the true one, the result is within 6.72e-10 + 2^-39.9 + 2^-51 + 2^-48 +
// 2^-50 < 2^-30 (kSineErrorBound) of the library's sine.
constexpr double kInversePi = 0x1.45f306dc9c883p-2;
constexpr double kPi1 = 0x1.9218000000000p+1;
constexpr double kPi2 = 0x1.ed50000000000p-13;
constexpr double kPi3 = 0x1.10b0000000000p-29;
constexpr double kPi4 = 0x1.18469898cc517p-43;
constexpr double kSin3 = -0x1.5555555555555p-3;
constexpr double kSin5 = 0x1.1111111111111p-7;
constexpr double kSin7 = -0x1.a01a01a01a01ap-13;
constexpr double kSin9 = 0x1.71de3a556c734p-19;
constexpr double kSin11 = -0x1.ae64567f544e4p-26;
constexpr double kSin13 = 0x1.6124613a86d09p-33;
// At a crest the code of the fraction 1 is near a code boundary wherever the scale puts it at an integer, so the
// sine's error bound cannot settle it; but within kPeakReach of a crest the true sine is within 2^-55 of 1, where a
// library sine that is within one unit in the last place of the true one (glibc's is within 0.55) gives 1 or the
// double below it, which both make the fraction 1 exactly: the code is the scale's code of 1.
constexpr double kHalfPi = 0x1.921fb54442d18p+0;
constexpr double kPeakReach = 0x1p-27;
// The sign of r is the sign of arg - k pi where |r| > (|arg| + 4) x 2^-80. Of the reduction's roundings, those of
// the steps with P2 and P3 and of k P4 are at most u = 2^-53 times values below |arg - k pi| + |k| 2^-28.8, and the
// last step's rounding keeps the sign; with |k| <= |arg| / pi + 1/2 the error is below 3u |arg - k pi| + |k| 2^-81.7,
// which that margin exceeds. For k = 0, r is arg itself.
constexpr double kSquareMarginPerRadian = 0x1p-80;

template <int Width>
inline typename Lanes<Width>::D Splat(double value) {
    typename Lanes<Width>::D vector;
    for (int lane = 0; lane < Width; ++lane) {
        vector[lane] = value;
    }
    return vector;
}

// The sample numbers first, first + 1, ...: exact, as every sample number is below 2^53.
template <int Width>
inline typename Lanes<Width>::D SampleNumbers(double first) {
    typename Lanes<Width>::D vector;
    for (int lane = 0; lane < Width; ++lane) {
        vector[lane] = first + lane;
    }
    return vector;
}

// floor(x) for 0 <= x < 2^52: x rounded to an integer, less 1 where that rounded up.
template <int Width>
inline typename Lanes<Width>::D Floor(typename Lanes<Width>::D x) {
    const typename Lanes<Width>::D rounded = (x + kTwo52) - kTwo52;
    return rounded > x ? rounded - 1.0 : rounded;
}

// The sign bit of each lane set where the integral double p (0 <= p < 2^52) is odd.
template <int Width>
inline typename Lanes<Width>::I OddSign(typename Lanes<Width>::D p) {
    return ((typename Lanes<Width>::I)(p + kTwo52) & 1) << 63;
}

template <int Width>
inline typename Lanes<Width>::D FlipSigns(typename Lanes<Width>::D x, typename Lanes<Width>::I signs) {
    return (typename Lanes<Width>::D)((typename Lanes<Width>::I)x ^ signs);
}

// The scaling of fractions to codes, operation for operation, with a fraction that is not a number taken as 0.5. For a
// scale that WaveKernels::IsBoundedScale, fractions from 0 to 1 scale to within 10^-6 of 0 to 4095, where truncation
// to an integer gives the code that the scaling's clamp to 0 and 4095 would.
template <int Width>
inline typename Lanes<Width>::D ScaledExactly(typename Lanes<Width>::D fraction, const WaveKernels::Scale& scale) {
    fraction = fraction == fraction ? fraction : 0.5;
    const typename Lanes<Width>::D value = fraction * scale.mRange + scale.mMinimum;
    return (value - scale.mMinimum) * kLargestCode / scale.mRange;
}

// The codes of scaled values between -1 and 4096 exclusive: truncated toward zero, which for them is the clamp to
// 0 and 4095 as well. Lanes outside `covered` give -2, which marks them as left to the expression.
template <int Width>
inline typename Lanes<Width>::C Truncated(typename Lanes<Width>::D scaled, typename Lanes<Width>::I covered) {
    return __builtin_convertvector(covered ? scaled : -2.0, typename Lanes<Width>::C);
}

template <int Width>
inline typename Lanes<Width>::D Magnitude(typename Lanes<Width>::D x) {
    return (typename Lanes<Width>::D)((typename Lanes<Width>::I)x & 0x7FFF'FFFF'FFFF'FFFFll);
}

// arg reduced modulo pi: r, and the sign bit set in `odd` where k is odd.
template <int Width>
inline typename Lanes<Width>::D ReduceModuloPi(typename Lanes<Width>::D argument, typename Lanes<Width>::I& odd) {
    const typename Lanes<Width>::D biased = argument * kInversePi + kRoundingBias;
    odd = ((typename Lanes<Width>::I)biased & 1) << 63;
    const typename Lanes<Width>::D k = biased - kRoundingBias;
    typename Lanes<Width>::D r = argument - k * kPi1;
    r = r - k * kPi2;
    r = r - k * kPi3;
    return r - k * kPi4;
}

// The evaluated sine, and in `peakDistance` the distance (within 2^-39) from the argument to the nearest point where
// the sine is 1, when that is below pi / 2.
template <int Width>
inline typename Lanes<Width>::D Sine(typename Lanes<Width>::D argument, typename Lanes<Width>::D& peakDistance) {
    typename Lanes<Width>::I odd;
    const typename Lanes<Width>::D r = ReduceModuloPi<Width>(argument, odd);
    const typename Lanes<Width>::D z = r * r;
    typename Lanes<Width>::D p = z * kSin13 + kSin11;
    p = p * z + kSin9;
    p = p * z + kSin7;
    p = p * z + kSin5;
    p = p * z + kSin3;
    // sin(arg) = sin((-1)^k r), which is 1 at (-1)^k r = pi / 2; the subtraction is exact near it.
    peakDistance = Magnitude<Width>(FlipSigns<Width>(r, odd) - kHalfPi);
    return FlipSigns<Width>(r + (r * z) * p, odd);
}

// Runs `body` over the times, a vector at a time, the last partial vector padded with time 0, and stores the codes it
// gives; returns how many of them are negative (left to the expression).
template <int Width, class Body>
inline size_t ForEachVector(const double* times, size_t count, S16* codes, Body body) {
    typedef typename Lanes<Width>::D D;
    typedef typename Lanes<Width>::C C;
    typedef typename Lanes<Width>::H H;
    C unsettled = {};
    size_t i = 0;
    for (; i + Width <= count; i += Width) {
        D t;
        std::memcpy(&t, times + i, sizeof(t));
        const C vector = body(t);
        unsettled -= vector < 0;
        const H narrow = __builtin_convertvector(vector, H);
        std::memcpy(codes + i, &narrow, sizeof(narrow));
    }
    size_t left = 0;
    for (int lane = 0; lane < Width; ++lane) {
        left += static_cast<size_t>(unsettled[lane]);
    }
    if (i < count) {
        D t = {};
        std::memcpy(&t, times + i, (count - i) * sizeof(double));
        const C vector = body(t);
        const H narrow = __builtin_convertvector(vector, H);
        std::memcpy(codes + i, &narrow, (count - i) * sizeof(S16));
        for (size_t lane = 0; lane < count - i; ++lane) {
            left += vector[lane] < 0 ? 1 : 0;
        }
    }
    return left;
}

template <int Width>
void TimesLoop(double first, double rate, size_t count, double* times) {
    typedef typename Lanes<Width>::D D;
    size_t i = 0;
    for (; i + Width <= count; i += Width) {
        const D t = SampleNumbers<Width>(first + static_cast<double>(i)) / rate;
        std::memcpy(times + i, &t, sizeof(t));
    }
    if (i < count) {
        const D t = SampleNumbers<Width>(first + static_cast<double>(i)) / rate;
        std::memcpy(times + i, &t, (count - i) * sizeof(double));
    }
}

template <int Width>
size_t SineLoop(const WaveKernels::SineShape& shape, const double* times, size_t count, S16* codes) {
    typedef typename Lanes<Width>::D D;
    typedef typename Lanes<Width>::C C;
    return ForEachVector<Width>(times, count, codes, [&](D t) {
        const D argument = t * shape.mOmega;
        D peakDistance;
        const D fraction = Sine<Width>(argument, peakDistance) * 0.5 + 0.5;
        // From 0 to 4095 give or take 10^-6, so neither bound needs a clamp.
        const D scaled = fraction * kLargestCode;
        const auto covered = Magnitude<Width>(argument) <= WaveKernels::kMaxSineArgument;
        const C low = Truncated<Width>(scaled - shape.mMargin, covered);
        const C high = Truncated<Width>(scaled + shape.mMargin, covered);
        const C top = Truncated<Width>(Splat<Width>(shape.mTop), covered & (peakDistance < kPeakReach));
        return low == high ? low : top;
    });
}

template <int Width>
size_t SquareLoop(const WaveKernels::SquareShape& shape, const double* times, size_t count, S16* codes) {
    typedef typename Lanes<Width>::D D;
    typedef typename Lanes<Width>::I I;
    const D low = Splat<Width>(shape.mLow);
    const D high = Splat<Width>(shape.mHigh);
    return ForEachVector<Width>(times, count, codes, [&](D t) {
        const D argument = t * shape.mOmega;
        I odd;
        const D reduced = ReduceModuloPi<Width>(argument, odd);
        // The sine's sign is r's, flipped where k is odd, wherever |r| exceeds the reduction's error.
        const D r = FlipSigns<Width>(reduced, odd);
        const D margin = (Magnitude<Width>(argument) + 4.0) * kSquareMarginPerRadian;
        const D code = r > margin ? high : (r < -margin ? low : -1.0);
        return Truncated<Width>(code, Magnitude<Width>(argument) <= WaveKernels::kMaxSineArgument);
    });
}

template <int Width>
size_t TriangleLoop(const WaveKernels::TriangleShape& shape, const double* times, size_t count, S16* codes) {
    typedef typename Lanes<Width>::D D;
    return ForEachVector<Width>(times, count, codes, [&](D t) {
        const D halves = t / shape.mHalfPeriod + 0.5;
        const D p = Floor<Width>(halves);
        const D ramp = (t - p * shape.mHalfPeriod) * shape.mTwoOverHalfPeriod;
        // (-1)^p x ramp is ramp with its sign flipped for odd p, exactly.
        const D scaled = ScaledExactly<Width>(FlipSigns<Width>(ramp, OddSign<Width>(p)) * 0.5 + 0.5, shape.mScale);
        return Truncated<Width>(scaled, (halves >= 0.0) & (halves < WaveKernels::kMaxTriangleHalfPeriods));
    });
}

template <int Width>
size_t SawToothLoop(const WaveKernels::SawToothShape& shape, const double* times, size_t count, S16* codes) {
    typedef typename Lanes<Width>::D D;
    return ForEachVector<Width>(times, count, codes, [&](D t) {
        const D periods = t / shape.mPeriod;
        const D shifted = periods + 0.5;
        const D scaled = ScaledExactly<Width>(periods - Floor<Width>(shifted) + 0.5, shape.mScale);
        return Truncated<Width>(scaled, (shifted >= 0.0) & (shifted < WaveKernels::kMaxFlooredValue));
    });
}

} // namespace
