// Blocks of analog samples against the per-sample expression of each wave, code for code: long stretches at the
// simulated devices' rates and wave frequencies and at odd ones, early in a capture and far into it, cut into blocks
// of awkward lengths.
#include "vantix_interface/simulation/AnalogSimulationGenerator.h"
#include "vantix_interface/simulation/SawToothWaveGenerator.h"
#include "vantix_interface/simulation/SineWaveGenerator.h"
#include "vantix_interface/simulation/SquareWaveGenerator.h"
#include "vantix_interface/simulation/TriangleWaveGenerator.h"
#include "vantix_interface/testing/ReferenceFakeStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<AnalogSimulator> MakeWave(
    ReferenceWave wave, double minimum, double maximum, double frequency, double startTime = 0.0) {
    switch (wave) {
        case ReferenceWave::Sine:
            return std::make_unique<SineWaveGenerator>(minimum, maximum, frequency, startTime);
        case ReferenceWave::Square:
            return std::make_unique<SquareWaveGenerator>(minimum, maximum, frequency, startTime);
        case ReferenceWave::Triangle:
            return std::make_unique<TriangleWaveGenerator>(minimum, maximum, frequency, startTime);
        case ReferenceWave::SawTooth:
        default:
            return std::make_unique<SawToothWaveGenerator>(minimum, maximum, frequency, startTime);
    }
}

const char* NameOf(ReferenceWave wave) {
    switch (wave) {
        case ReferenceWave::Sine:
            return "sine";
        case ReferenceWave::Square:
            return "square";
        case ReferenceWave::Triangle:
            return "triangle";
        case ReferenceWave::SawTooth:
        default:
            return "sawtooth";
    }
}

// Block lengths that cut a stretch unevenly: single samples, lengths off the vector width, and long runs.
constexpr std::array<size_t, 7> kBlockLengths{1, 3, 4'097, 2, 65'536, 7, 30'011};

// The first sample number where `generator` and the per-sample expression part, or -1 when they agree over
// `count` samples from `first` on.
long long FirstMismatch(AnalogSimulationGenerator& generator,
                        ReferenceWave wave,
                        double minimum,
                        double maximum,
                        double frequency,
                        U32 rate,
                        U64 first,
                        size_t count) {
    std::vector<S16> samples(count);
    size_t done = 0;
    for (size_t turn = 0; done < count; ++turn) {
        const size_t length = std::min(kBlockLengths[turn % kBlockLengths.size()], count - done);
        generator.GetSamples(first + done, length, samples.data() + done);
        done += length;
    }
    for (size_t i = 0; i < count; ++i) {
        if (samples[i] != ReferenceWaveSample(wave, minimum, maximum, frequency, rate, first + i)) {
            return static_cast<long long>(first + i);
        }
    }
    return -1;
}

struct Stretch {
    U32 mRate;
    // The simulated devices' frequency is the delivered rate over a divisor per wave; 0 takes that.
    double mFrequency;
};

// The simulated devices' analog rates, each with its own wave frequencies and two that no device uses: one that is
// no whole fraction of the rate and one above half the rate.
const Stretch kStretches[] = {
    {10'000'000, 0.0}, {12'500'000, 0.0},       {3'125'000, 0.0},          {781'250, 0.0},          {50'000'000, 0.0},
    {1'250'000, 0.0},  {10'000'000, 999'983.7}, {3'125'000, 2'900'001.25}, {12'500'000, 1.0 / 3.0},
};

// Early in a capture, after a day of it, and far beyond anything a capture reaches.
constexpr std::array<U64, 3> kFirstSamples{0, 4'321'000'017'123ULL, (1ULL << 53) - 40'000};

TEST(AnalogWaveBlockTest, EveryWaveMatchesItsPerSampleCodeOverLongStretches) {
    constexpr std::array<U32, 4> kDivisors{80, 90, 100, 120};
    constexpr size_t kSamples = 120'000;
    for (const ReferenceWave wave :
         {ReferenceWave::Sine, ReferenceWave::Square, ReferenceWave::Triangle, ReferenceWave::SawTooth}) {
        for (const Stretch& stretch : kStretches) {
            const double frequency = stretch.mFrequency != 0.0
                                         ? stretch.mFrequency
                                         : static_cast<double>(stretch.mRate / kDivisors[static_cast<int>(wave)]);
            const auto simulator = MakeWave(wave, 0.0, 5.0, frequency);
            AnalogSimulationGenerator generator(stretch.mRate, 12);
            generator.Add(simulator.get());
            for (const U64 first : kFirstSamples) {
                EXPECT_EQ(FirstMismatch(generator, wave, 0.0, 5.0, frequency, stretch.mRate, first, kSamples), -1)
                    << NameOf(wave) << " at " << frequency << " Hz sampled at " << stretch.mRate << " Hz from sample "
                    << first;
            }
        }
    }
}

// Ranges other than the devices' 0 to 5 scale differently; codes at the ends of the range clamp.
TEST(AnalogWaveBlockTest, OtherRangesMatchTheirPerSampleCodes) {
    const struct {
        double mMinimum;
        double mMaximum;
    } ranges[] = {{-10.0, 10.0}, {2.0, 3.3}, {5.0, 0.0}, {-1e6, 1e-3}};
    for (const auto& range : ranges) {
        for (const ReferenceWave wave :
             {ReferenceWave::Sine, ReferenceWave::Square, ReferenceWave::Triangle, ReferenceWave::SawTooth}) {
            const auto simulator = MakeWave(wave, range.mMinimum, range.mMaximum, 11'111.0);
            AnalogSimulationGenerator generator(1'000'000, 12);
            generator.Add(simulator.get());
            EXPECT_EQ(FirstMismatch(generator, wave, range.mMinimum, range.mMaximum, 11'111.0, 1'000'000, 977, 50'000),
                      -1)
                << NameOf(wave) << " from " << range.mMinimum << " to " << range.mMaximum;
        }
    }
}

// A block that spans the start of a later simulator switches to it at its first sample; before the first start the
// samples are 0.
TEST(AnalogWaveBlockTest, BlocksFollowTheSimulatorThatAppliesAtEachSample) {
    SineWaveGenerator sine(0.0, 5.0, 1'000.0, 0.25);
    SawToothWaveGenerator sawTooth(0.0, 5.0, 700.0, 0.5);
    TriangleWaveGenerator triangle(-1.0, 1.0, 300.0, 0.5);
    AnalogSimulationGenerator generator(100'000, 12);
    generator.Add(&triangle);
    generator.Add(&sine);
    generator.Add(&sawTooth);
    constexpr size_t kSamples = 100'000;
    std::vector<S16> blocks(kSamples);
    for (size_t done = 0, turn = 0; done < kSamples; ++turn) {
        const size_t length = std::min(kBlockLengths[turn % kBlockLengths.size()], kSamples - done);
        generator.GetSamples(done, length, blocks.data() + done);
        done += length;
    }
    for (size_t i = 0; i < kSamples; ++i) {
        ASSERT_EQ(blocks[i], generator.GetSample(i)) << "sample " << i;
    }
}

TEST(AnalogWaveBlockTest, AGeneratorWithoutSimulatorsGivesZeros) {
    AnalogSimulationGenerator generator(1'000, 12);
    std::vector<S16> samples(10, 7);
    generator.GetSamples(5, samples.size(), samples.data());
    EXPECT_EQ(samples, std::vector<S16>(10, 0));
}

} // namespace
