/*
 * Checks the codes that the wave and noise simulators give for a time in seconds, and the signed
 * samples a generator makes from them. The generator divides a sample number by its sample rate to
 * get the time, asks the simulator that started last by then, and subtracts 2048 from the 12-bit
 * code. Without a started simulator the sample is 0. Simulators are passed to the generator by
 * pointer and stay in the test's hands, so they must be alive while samples are taken.
 */
#include "support/ChildProcess.h"
#include "vantix_interface/simulation/AnalogSimulationGenerator.h"
#include "vantix_interface/simulation/NoiseGenerator.h"
#include "vantix_interface/simulation/SawToothWaveGenerator.h"
#include "vantix_interface/simulation/SineWaveGenerator.h"
#include "vantix_interface/simulation/SquareWaveGenerator.h"
#include "vantix_interface/simulation/TriangleWaveGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace {

using ::testing::HasSubstr;

// At 1 Hz the time equals the phase. The sawtooth starts in the middle and climbs: at 0.25 it has
// reached 0.75 of the range, 0.75 x 4095 = 3071.25, so 3071; at 0.75 it has dropped to 0.25,
// 1023.75, so 1023. The square is in the middle at exactly 0 and already high at 1e-6.
TEST(AnalogSimulatorTest, WavesGiveTheirCodesAtKnownPhases) {
    SineWaveGenerator sine(0.0, 5.0, 1.0, 0.0);
    SquareWaveGenerator square(0.0, 5.0, 1.0, 0.0);
    SawToothWaveGenerator sawTooth(0.0, 5.0, 1.0, 0.0);
    TriangleWaveGenerator triangle(0.0, 5.0, 1.0, 0.0);
    const struct {
        AnalogSimulator* mWave;
        double mTime;
        S32 mCode;
    } cases[] = {
        // The middle of the range is the fraction 0.5, which truncates to 2047.
        {&sine, 0.0, 2047},      {&sine, 0.25, 4095},    {&sine, 0.75, 0},        {&square, 0.0, 2047},
        {&square, 1e-6, 4095},   {&square, 0.6, 0},      {&sawTooth, 0.0, 2047},  {&sawTooth, 0.25, 3071},
        {&sawTooth, 0.75, 1023}, {&triangle, 0.0, 2047}, {&triangle, 0.25, 4095}, {&triangle, 0.5, 2047},
        {&triangle, 0.75, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mWave->GetCode(c.mTime), c.mCode) << "t = " << c.mTime;
    }
}

TEST(AnalogSimulatorTest, ScalingTruncatesTowardZeroAndStaysInRange) {
    // ScaleToCode takes a fraction of the range, not a value within it: with -10 to 10, the
    // argument 0.0 gives 0 and not the middle.
    SineWaveGenerator wave(-10.0, 10.0, 1.0, 0.0);
    EXPECT_EQ(wave.ScaleToCode(0.0), 0);
    EXPECT_EQ(wave.ScaleToCode(1.0), 4095);
    EXPECT_EQ(wave.ScaleToCode(0.5), 2047);
    EXPECT_EQ(wave.ScaleToCode(0.25), 1023);
    EXPECT_EQ(wave.ScaleToCode(-3.0), 0);
    EXPECT_EQ(wave.ScaleToCode(7.0), 4095);
    // Comparisons with NaN are false, so clamping by comparison does not catch it; the expected
    // result is the middle code.
    EXPECT_EQ(wave.ScaleToCode(std::numeric_limits<double>::quiet_NaN()), 2047);
}

// The simulated devices derive a wave's frequency from the delivered rate by integer division, which gives 0 for the
// lowest rates: such a wave stays at the middle instead of producing codes from infinities.
TEST(AnalogSimulatorTest, WavesOfFrequencyZeroStayAtTheMiddle) {
    SineWaveGenerator sine(0.0, 5.0, 0.0, 0.0);
    SquareWaveGenerator square(0.0, 5.0, 0.0, 0.0);
    SawToothWaveGenerator sawTooth(0.0, 5.0, 0.0, 0.0);
    TriangleWaveGenerator triangle(0.0, 5.0, 0.0, 0.0);
    for (AnalogSimulator* wave : std::vector<AnalogSimulator*>{&sine, &square, &sawTooth, &triangle}) {
        for (const double t : {0.0, 0.3, 12.5}) {
            EXPECT_EQ(wave->GetCode(t), 2047);
        }
    }
}

TEST(AnalogSimulatorTest, NoiseStaysInRange) {
    NoiseGenerator noise(0.0, 5.0, 0.0);
    // Both extremes start at the opposite end, so the first code replaces them.
    S32 lowest = 4095;
    S32 highest = 0;
    for (int i = 0; i < 10'000; ++i) {
        const S32 code = noise.GetCode(i);
        ASSERT_GE(code, 0);
        ASSERT_LE(code, 4095);
        lowest = std::min(lowest, code);
        highest = std::max(highest, code);
    }
    // A constant output would pass the range checks too, so the codes must also reach the lowest
    // and the highest eighth of the 4096 codes.
    EXPECT_LT(lowest, 512);
    EXPECT_GT(highest, 3583);
}

TEST(AnalogSimulationGeneratorTest, WithoutSimulatorsEverySampleIsZero) {
    AnalogSimulationGenerator generator(1'000, 12);
    for (const U64 sample : {U64{0}, U64{1}, U64{1'000'000}}) {
        EXPECT_EQ(generator.GetSample(sample), 0);
    }
    EXPECT_EQ(generator.GetBitCount(), 12u);
}

TEST(AnalogSimulationGeneratorTest, SamplesAreCodesLessTheMiddle) {
    AnalogSimulationGenerator generator(4, 12);
    SineWaveGenerator sine(0.0, 5.0, 1.0, 0.0);
    generator.Add(&sine);
    // At 4 samples per second, samples 0, 1 and 3 lie at 0, 0.25 and 0.75 s: 2047 - 2048 = -1,
    // 4095 - 2048 = 2047 and 0 - 2048 = -2048, the full signed 12-bit range.
    EXPECT_EQ(generator.GetSample(0), -1);
    EXPECT_EQ(generator.GetSample(1), 2047);
    EXPECT_EQ(generator.GetSample(3), -2048);
}

TEST(AnalogSimulationGeneratorTest, TheSimulatorThatStartedLastAppliesWhateverTheOrderOfAdding) {
    SquareWaveGenerator first(0.0, 5.0, 1.0, 0.0);    // 2047 at t = 0, 1, 2 ...
    SawToothWaveGenerator second(0.0, 5.0, 1.0, 1.0); // 3071 a quarter into each period
    for (const bool secondFirst : {false, true}) {
        AnalogSimulationGenerator generator(10, 12);
        if (secondFirst) {
            generator.Add(&second);
            generator.Add(&first);
        } else {
            generator.Add(&first);
            generator.Add(&second);
        }
        // Samples 0 to 9 (t < 1 s) come from the square, from sample 10 on from the sawtooth.
        EXPECT_EQ(generator.GetSample(0), 2047 - 2048);
        EXPECT_EQ(generator.GetSample(9), first.GetCode(0.9) - 2048);
        // At t = 1 s both waves give 2047, so this sample does not tell them apart. Sample 12
        // does: the square is high at 4095 while the sawtooth stands at 0.7 of the range, 2866.
        // The last check makes sure of that difference.
        EXPECT_EQ(generator.GetSample(10), 2047 - 2048);
        EXPECT_EQ(generator.GetSample(12), second.GetCode(1.2) - 2048);
        EXPECT_NE(second.GetCode(1.2), first.GetCode(1.2));
    }
}

TEST(AnalogSimulationGeneratorTest, SamplesBeforeTheFirstStartAreZero) {
    AnalogSimulationGenerator generator(10, 12);
    // The start at 2 s is sample 20, so 19 is the last sample before it, and 21 lies 0.1 into the
    // period, where the square is high.
    SquareWaveGenerator late(0.0, 5.0, 1.0, 2.0);
    generator.Add(&late);
    EXPECT_EQ(generator.GetSample(0), 0);
    EXPECT_EQ(generator.GetSample(19), 0);
    EXPECT_EQ(generator.GetSample(21), 4095 - 2048);
}

TEST(AnalogSimulationGeneratorTest, AddingNoSimulatorIsAProgrammingError) {
    // The failed assertion is expected to end the process, so it runs in a child and the test
    // reads the message from the child's output.
    const auto result = TestSupport::RunInChildProcess([] {
        AnalogSimulationGenerator generator(10, 12);
        generator.Add(nullptr);
    });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert: invalid analog simulator : false [ "));
}

} // namespace
