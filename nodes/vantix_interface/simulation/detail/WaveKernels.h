#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <cstddef>
#include <vector>

// The inner loops of the periodic analog waves: the codes at a block of times, a vector of times at a time, each the
// code that the wave's per-sample expression gives at that time, bit for bit; and the times of consecutive sample
// numbers, each the sample number over the rate as doubles.
//
// Sawtooth and triangle repeat their expression's double operations exactly, lane by lane. Sine and square take
// their sine from a cheaper evaluation with a proven error bound (below); a code that this bound cannot settle (a
// value within the bound of a code boundary, or a square wave's sine within it of a sign change) is left negative for
// the caller to recompute with the expression. So is every code at a time outside what a loop's evaluation covers
// (said with each shape): the loops return how many they left.
//
// Every variant writes the same codes; the vector ones only go faster.
namespace WaveKernels {

// The scaling of a fraction to a code as the waves make it: (((f x range) + minimum) - minimum) x 4095 / range,
// truncated, with range = maximum - minimum as a double.
struct Scale {
    double mMinimum;
    double mRange;
};

// Sine: sin(t x omega) x 0.5 + 0.5, scaled; covers |t x omega| up to kMaxSineArgument. `mMargin` from SineMargin, for
// a scale that IsBoundedScale; `mTop` the scale's code of the fraction 1.
struct SineShape {
    double mOmega;
    Scale mScale;
    double mMargin;
    S32 mTop;
};

// Square: code `mLow` where sin(t x omega) < 0 and `mHigh` where it is > 0; covers |t x omega| up to
// kMaxSineArgument.
struct SquareShape {
    double mOmega;
    S32 mLow;
    S32 mHigh;
};

// Triangle: h = half period, p = floor(t / h + 0.5), (-1)^p x ((t - p x h) x (2 / h)) x 0.5 + 0.5, scaled; covers
// t / h + 0.5 from 0 up to kMaxTriangleHalfPeriods, for a scale that IsBoundedScale.
struct TriangleShape {
    double mHalfPeriod;
    double mTwoOverHalfPeriod;
    Scale mScale;
};

// Sawtooth: x = t / period, x - floor(x + 0.5) + 0.5, scaled; covers x + 0.5 from 0 up to kMaxFlooredValue, for a
// scale that IsBoundedScale.
struct SawToothShape {
    double mPeriod;
    Scale mScale;
};

// The largest value that the loops floor.
inline constexpr double kMaxFlooredValue = 2251799813685248.0; // 2^51

// The triangle's t - p x h rounds with an error of up to 2^-53 t, which over h / 2 grows with the number of half
// periods; up to this many, the fraction stays within 2^-15 of 0 to 1 and needs no clamp (a triangle of 500 kHz for
// 19 hours).
inline constexpr double kMaxTriangleHalfPeriods = 68719476736.0; // 2^36

// The largest |t x omega| that the sine's evaluation covers: a sine of 625 kHz for three days.
inline constexpr double kMaxSineArgument = 1099511627776.0; // 2^40

// The bound on the evaluated sine's distance from the library's sine over the covered arguments.
inline constexpr double kSineErrorBound = 9.313225746154785e-10; // 2^-30

// Codes whose scaled value the sine's error bound leaves within `margin` of an integer are left to the expression.
double SineMargin(const Scale& scale);

// Whether a scale's codes can be bounded: finite values with a range that is not small beside the minimum, so that
// fractions from 0 to 1 scale to within 10^-6 of 0 to 4095.
bool IsBoundedScale(const Scale& scale);

struct Kernels {
    const char* mName;
    // times[i] = (first + i) / rate, for sample numbers below 2^53.
    void (*mTimes)(double first, double rate, size_t count, double* times);
    size_t (*mSine)(const SineShape& shape, const double* times, size_t count, S16* codes);
    size_t (*mSquare)(const SquareShape& shape, const double* times, size_t count, S16* codes);
    size_t (*mTriangle)(const TriangleShape& shape, const double* times, size_t count, S16* codes);
    size_t (*mSawTooth)(const SawToothShape& shape, const double* times, size_t count, S16* codes);
};

// The fastest variant this processor runs, chosen once.
const Kernels& Get();
// Every variant this processor runs, from the baseline to the fastest; for tests that compare them.
std::vector<const Kernels*> Supported();
// The AVX2 and AVX-512 variants, or null where the build has none; whether the processor runs them is for Get and
// Supported.
const Kernels* Avx2();
const Kernels* Avx512();

// The evaluated sine of one argument (|argument| at most kMaxSineArgument), as the loops compute it, and the distance
// from the argument to the nearest crest that they compute beside it: for checking their error bounds.
double EvaluatedSine(double argument, double& peakDistance);

} // namespace WaveKernels
