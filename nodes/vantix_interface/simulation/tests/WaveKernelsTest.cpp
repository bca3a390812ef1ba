// The wave loops of every variant this processor runs, against the waves' per-sample expressions; and the evaluated
// sine against a long-double sine, within the bound that settles codes.
#include "vantix_interface/simulation/detail/WaveKernels.h"
#include "vantix_interface/testing/ReferenceFakeStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct KernelCase {
    double mRate;
    double mFrequency;
    double mMinimum;
    double mMaximum;
    U64 mFirst;
};

// Runs one wave's loop of `kernels` over the times of the case's samples and settles what it leaves with the
// expression, as the waves do.
std::vector<S16> KernelCodes(const WaveKernels::Kernels& kernels,
                             ReferenceWave wave,
                             const KernelCase& c,
                             size_t count) {
    std::vector<double> times(count);
    kernels.mTimes(static_cast<double>(c.mFirst), c.mRate, count, times.data());
    std::vector<S16> codes(count);
    const WaveKernels::Scale scale{c.mMinimum, c.mMaximum - c.mMinimum};
    switch (wave) {
        case ReferenceWave::Sine:
            // The code at a crest, where the sine is 1.
            kernels.mSine({kTwoPi * c.mFrequency, scale, WaveKernels::SineMargin(scale),
                           ReferenceWaveCode(wave, c.mMinimum, c.mMaximum, c.mFrequency, 0.25 / c.mFrequency)},
                          times.data(), count, codes.data());
            break;
        case ReferenceWave::Square: {
            // The wave's codes where its sine is negative and where it is positive.
            const S32 low = ReferenceWaveCode(wave, c.mMinimum, c.mMaximum, c.mFrequency, 0.75 / c.mFrequency);
            const S32 high = ReferenceWaveCode(wave, c.mMinimum, c.mMaximum, c.mFrequency, 0.25 / c.mFrequency);
            kernels.mSquare({kTwoPi * c.mFrequency, low, high}, times.data(), count, codes.data());
            break;
        }
        case ReferenceWave::Triangle: {
            const double half = (1.0 / c.mFrequency) * 0.5;
            kernels.mTriangle({half, 2.0 / half, scale}, times.data(), count, codes.data());
            break;
        }
        case ReferenceWave::SawTooth:
            kernels.mSawTooth({1.0 / c.mFrequency, scale}, times.data(), count, codes.data());
            break;
    }
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(times[i], static_cast<double>(c.mFirst + i) / c.mRate) << kernels.mName << " variant, sample " << i;
        if (codes[i] < 0) {
            codes[i] = static_cast<S16>(ReferenceWaveCode(wave, c.mMinimum, c.mMaximum, c.mFrequency, times[i]));
        }
    }
    return codes;
}

TEST(WaveKernelsTest, EveryVariantGivesTheExpressionsCodes) {
    const KernelCase cases[] = {
        {12'500'000.0, 138'888.0, 0.0, 5.0, 0},
        {3'125'000.0, 39'062.0, 0.0, 5.0, 987'654'321'001},
        {781'250.0, 7'812.0, -10.0, 10.0, 3},
        {50'000'000.0, 41'666'667.5, 2.0, 3.3, 1'000'003},
    };
    // Lengths off the widest vector, so that every loop also ends in a partial vector.
    constexpr size_t kSamples = 40'003;
    for (const WaveKernels::Kernels* kernels : WaveKernels::Supported()) {
        for (const ReferenceWave wave :
             {ReferenceWave::Sine, ReferenceWave::Square, ReferenceWave::Triangle, ReferenceWave::SawTooth}) {
            for (const KernelCase& c : cases) {
                const std::vector<S16> codes = KernelCodes(*kernels, wave, c, kSamples);
                for (size_t i = 0; i < kSamples; ++i) {
                    const double t = static_cast<double>(c.mFirst + i) / c.mRate;
                    ASSERT_EQ(codes[i], ReferenceWaveCode(wave, c.mMinimum, c.mMaximum, c.mFrequency, t))
                        << kernels->mName << " variant, wave " << static_cast<int>(wave) << " at " << c.mFrequency
                        << " Hz sampled at " << c.mRate << " Hz, sample " << c.mFirst + i;
                }
            }
        }
    }
}

// The bounds that decide which codes the evaluated sine may settle hold over the whole range of arguments: small ones,
// ones next to multiples of pi/2, and large ones up to the end of the range. So does the bound on the distance to a
// crest that settles the codes there (checked where a long double places the crest precisely enough).
TEST(WaveKernelsTest, TheEvaluatedSineStaysWithinItsBounds) {
    std::vector<double> arguments{
        0.0, 1e-300, -1e-20, 1.0, -2.5, WaveKernels::kMaxSineArgument, -WaveKernels::kMaxSineArgument};
    for (long long k = -4; k <= 4; ++k) {
        for (const double offset : {0.0, 1e-12, -1e-12, 1e-4, -1e-4}) {
            arguments.push_back(static_cast<double>(k) * 1.5707963267948966 + offset);
        }
    }
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-20.0, 40.0);
    for (int i = 0; i < 200'000; ++i) {
        const double magnitude = std::exp2(exponent(random));
        arguments.push_back(i % 2 == 0 ? magnitude : -magnitude);
    }
    // Next to crests, where the long double's pi is precise enough for the distance.
    const long double pi = 3.141592653589793238462643383279502884L;
    std::uniform_int_distribution<long long> turns(-4'000, 4'000);
    std::uniform_real_distribution<double> offset(-1e-6, 1e-6);
    std::vector<double> crests;
    for (int i = 0; i < 20'000; ++i) {
        crests.push_back(static_cast<double>(pi / 2 + 2 * pi * static_cast<long double>(turns(random))) +
                         (i % 4 == 0 ? 0.0 : offset(random)));
    }
    arguments.insert(arguments.end(), crests.begin(), crests.end());
    for (const double argument : arguments) {
        double peakDistance = 0.0;
        const long double sine = WaveKernels::EvaluatedSine(argument, peakDistance);
        const long double error = std::fabs(sine - std::sin(static_cast<long double>(argument)));
        ASSERT_LE(error, static_cast<long double>(WaveKernels::kSineErrorBound)) << "at " << argument;
    }
    for (const double argument : crests) {
        double peakDistance = 0.0;
        WaveKernels::EvaluatedSine(argument, peakDistance);
        const long double turn = std::nearbyint((argument - pi / 2) / (2 * pi));
        const long double distance = std::fabs(static_cast<long double>(argument) - (pi / 2 + 2 * pi * turn));
        ASSERT_LE(std::fabs(peakDistance - distance), 0x1p-39L) << "at " << argument;
    }
}

} // namespace
