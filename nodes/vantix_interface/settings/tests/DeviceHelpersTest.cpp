#include "support/ChildProcess.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/settings/DeviceSettingsException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using MixNumbers = std::array<U32, 4>; // digital words per cycle, analog words per cycle, words and groups per channel

MixNumbers Mix(U32 digital, U32 analog, U32 digitalRate, U32 analogRate, U32 wordBits, U32 adcBits) {
    MixNumbers out{};
    DeviceCalculateMixRate(digital, analog, digitalRate, analogRate, wordBits, adcBits, out[0], out[1], out[2], out[3]);
    return out;
}

TEST(GcdTest, FollowsEuclid) {
    struct Case {
        U32 a, b, gcd;
    };
    const Case cases[] = {{0, 7, 7}, {7, 0, 7}, {0, 0, 0}, {3'125'000, 2'500'000, 625'000}, {17, 5, 1}, {12, 18, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(Gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
    }
}

TEST(DeviceCalculateMixRateTest, BuildsTheCycleOfAMixedStream) {
    struct Case {
        U32 digital, analog, digitalRate, analogRate, wordBits, adcBits;
        MixNumbers expected;
    };
    const Case cases[] = {
        // 2 digital + 1 analog at 50 MHz / 10 MHz, 16-bit words: x = 3,125,000, y = 2,500,000, l = 625,000.
        {2, 1, 50'000'000, 10'000'000, 16, 12, {10, 12, 5, 4}},
        // Digital only: one word per channel.
        {8, 0, 1'000'000, 0, 16, 12, {8, 0, 1, 0}},
        {8, 0, 100'000'000, 0, 16, 12, {8, 0, 1, 0}},
        // Analog only: one group per channel.
        {0, 3, 0, 5'000'000, 16, 12, {0, 9, 0, 1}},
        {0, 2, 0, 5'000'000, 16, 10, {0, 10, 0, 1}},
        // 32-bit words of the professional models: 8 samples in 3 words.
        {4, 4, 100'000'000, 10'000'000, 32, 12, {20, 24, 5, 2}},
        // An analog rate below one group per second adds no analog word.
        {1, 1, 1'600, 3, 16, 12, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(Mix(c.digital, c.analog, c.digitalRate, c.analogRate, c.wordBits, c.adcBits),
                    ElementsAreArray(c.expected))
            << c.digital << " " << c.analog << " " << c.digitalRate << " " << c.analogRate;
    }
}

TEST(DeviceCalculateMixRateTest, RefusesAStreamWithNothingToCarry) {
    struct Case {
        U32 digital, analog, digitalRate, analogRate;
        const char* refusal;
    };
    const Case cases[] = {
        {0, 0, 50'000'000, 10'000'000, "no channels selected"},
        {2, 1, 0, 0, "no sample rate selected"},
        // Both rates below one word and one group per second: no cycle exists.
        {2, 1, 15, 3, "sample rates too low to mix"},
    };
    for (const Case& c : cases) {
        MixNumbers out{99, 99, 99, 99};
        try {
            DeviceCalculateMixRate(c.digital, c.analog, c.digitalRate, c.analogRate, 16, 12, out[0], out[1], out[2],
                                   out[3]);
            ADD_FAILURE() << "accepted: " << c.refusal;
        } catch (const DeviceSettingsException& refusal) {
            EXPECT_STREQ(refusal.what(), c.refusal);
        }
        EXPECT_THAT(out, ElementsAre(99u, 99u, 99u, 99u));
    }
}

TEST(DeviceCalculateMixRateTest, APackingTheDevicesDoNotHaveIsAProgrammingError) {
    const auto result = TestSupport::RunInChildProcess([] { Mix(1, 1, 1'000'000, 1'000'000, 32, 10); });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert: false [ "));
}

} // namespace
