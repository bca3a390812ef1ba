/*
 * Checks how DeviceSettings turns the device type, the USB speed and the enabled channels into a
 * list of sample rate options, and how its setters accept or refuse one. For the digital-only and
 * advanced analog types, an option is offered when the enabled channels' data fits the link's bit
 * rate; the advanced type repeats this for five shrinking budgets. Tests set up channels, tables
 * and speed first, then call a builder and compare its list with rates worked out by hand. The
 * setters are held to the same lists.
 */
#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/settings/DeviceSettings.h"
#include "vantix_interface/settings/DeviceSettingsException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TestSupport::MessageOf;

std::vector<U32> DigitalRates(const std::vector<SampleRateOption>& options) {
    std::vector<U32> rates;
    for (const SampleRateOption& option : options) {
        rates.push_back(option.DigitalSampleRateHz());
    }
    return rates;
}

// The 8-channel analog model's tables: digital rates and (physical, delivered) analog rate pairs.
const std::vector<U32> kOrvaneDigitalRates{100'000'000, 50'000'000, 40'000'000, 25'000'000, 20'000'000, 10'000'000,
                                           8'000'000,   5'000'000,  4'000'000,  2'000'000,  1'000'000};
// In the last five pairs the delivered rate is below the physical one, so the signal is
// downsampled. The link budget still counts the physical 1,250,000 Hz, even for the pair that
// delivers 10 Hz.
const std::vector<std::pair<U32, U32>> kOrvaneAnalogPairs{
    {10'000'000, 10'000'000}, {5'000'000, 5'000'000}, {2'500'000, 2'500'000}, {1'250'000, 1'250'000},
    {625'000, 625'000},       {1'250'000, 125'000},   {1'250'000, 5'000},     {1'250'000, 1'000},
    {1'250'000, 100},         {1'250'000, 10}};

// Vantix8 settings at high speed with the given digital and analog sides enabled.
DeviceSettings Vantix8Settings(std::vector<U32> digitalEnabled, std::vector<U32> analogEnabled) {
    DeviceSettings settings(DeviceType::Vantix8, DeviceId(3, DeviceType::Vantix8), false);
    // A channel has to be added before ChannelConfigByIndex(i) can reach it, so each pass adds one
    // and then configures it. Both sides are set explicitly, on or off, so the result depends on
    // the two lists and not on the state a new channel starts in.
    for (U32 i = 0; i < 8; ++i) {
        settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::Toggleable, ChannelCapability::Toggleable,
                            0.0f, 5.0f);
        const auto on = [i](const std::vector<U32>& list) {
            return std::find(list.begin(), list.end(), i) != list.end();
        };
        settings.ChannelConfigByIndex(i).EnableDigital(on(digitalEnabled));
        settings.ChannelConfigByIndex(i).EnableAnalog(on(analogEnabled));
    }
    settings.SetUsbSpeed(1);
    settings.SetAnalogAdvancedSampleRates(kOrvaneAnalogPairs, kOrvaneDigitalRates, 12);
    return settings;
}

TEST(PerformanceInterfaceTest, TheTypeDecidesTheInterfaceAndTheSpeedTheBitRate) {
    const std::pair<DeviceType, PerformanceInterfaceType> types[] = {
        {DeviceType::Vantix, PerformanceInterfaceType::DigitalOnly},
        {DeviceType::Vantix16, PerformanceInterfaceType::DigitalOnly},
        {DeviceType::VantixStart, PerformanceInterfaceType::AnalogBasic},
        {DeviceType::Vantix4, PerformanceInterfaceType::AnalogBasic},
        {DeviceType::Vantix8, PerformanceInterfaceType::AnalogAdvanced},
        {DeviceType::VantixPro8, PerformanceInterfaceType::AnalogAdvanced},
        {DeviceType::VantixPro16, PerformanceInterfaceType::AnalogAdvanced},
    };
    for (const auto& [type, interface] : types) {
        EXPECT_EQ(DeviceSettings(type, DeviceId(), false).GetPerformanceInterfaceType(), interface);
    }

    DeviceSettings settings(DeviceType::Vantix, DeviceId(), false);
    const std::pair<U32, U64> speeds[] = {{0, 6'000'000}, {1, 300'000'000}, {2, 3'000'000'000}};
    for (const auto& [speed, bitRate] : speeds) {
        settings.SetUsbSpeed(speed);
        EXPECT_EQ(settings.GetInterfaceMaximumBitRate(), bitRate);
    }
    // Speed 3 has no bit rate and hits an assertion, which would end the test program too. The
    // child process takes the failure, and the test looks at how it ended and what it printed.
    settings.SetUsbSpeed(3);
    const auto result = TestSupport::RunInChildProcess([&] { settings.GetInterfaceMaximumBitRate(); });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert: false [ "));
}

TEST(PerformanceInterfaceTest, BuildersAndSettersOfAnotherInterfaceAreRefused) {
    DeviceSettings digital(DeviceType::Vantix, DeviceId(), false);
    DeviceSettings advanced = Vantix8Settings({0}, {0});
    std::vector<SampleRateOption> options;
    std::vector<std::vector<SampleRateOption>> levels;
    const std::string refusals[] = {
        MessageOf<DeviceSettingsException>([&] { digital.GetAnalogBasicPerformanceOptions(options); }),
        MessageOf<DeviceSettingsException>([&] { digital.GetAnalogAdvancedPerformanceOptions(levels); }),
        MessageOf<DeviceSettingsException>([&] { advanced.GetDigitalOnlyPerforamnceOptions(options); }),
        MessageOf<DeviceSettingsException>(
            [&] { advanced.SetDigitalOnlyPerformanceOption(SampleRateOption(1'000'000)); }),
        MessageOf<DeviceSettingsException>(
            [&] { advanced.SetAnalogBasicPerformanceOption(SampleRateOption(1'000'000)); }),
        MessageOf<DeviceSettingsException>(
            [&] { digital.SetAnalogAdvancedPerformanceOption(SampleRateOption(1'000'000)); }),
    };
    for (const std::string& refusal : refusals) {
        EXPECT_EQ(refusal, "invalid performance interface type");
    }
}

TEST(DigitalOnlyOptionsTest, OfferTheRatesTheLinkCarriesForTheEnabledChannels) {
    DeviceSettings settings(DeviceType::Vantix16, DeviceId(), false);
    for (int i = 0; i < 16; ++i) {
        settings.AddChannel(ChannelKind::Digital, ChannelCapability::Toggleable, ChannelCapability::NotPresent, 0, 0);
    }
    // At speed 0 the link carries 6,000,000 bits per second, so 16 one-bit channels leave 375,000
    // samples per second for each. 375,000 fits exactly, while 375,001 would need 6,000,016. The
    // input is unsorted, but the builder has to return the rates fastest first.
    settings.SetDigitalSampleRates({100'000, 500'000, 375'000, 1'000'000, 375'001});
    settings.SetUsbSpeed(0);

    // The entry put in beforehand must be gone afterwards: the builder replaces the contents of
    // the list.
    std::vector<SampleRateOption> options{SampleRateOption(1)};
    settings.GetDigitalOnlyPerforamnceOptions(options);
    EXPECT_THAT(DigitalRates(options), ElementsAre(375'000u, 100'000u));

    // With no channel enabled there is no load to fit, so the complete table comes back. The
    // advanced analog builder throws in the same situation.
    for (U32 i = 0; i < 16; ++i) {
        settings.ChannelConfigByIndex(i).EnableDigital(false);
    }
    settings.GetDigitalOnlyPerforamnceOptions(options);
    EXPECT_THAT(DigitalRates(options), ElementsAre(1'000'000u, 500'000u, 375'001u, 375'000u, 100'000u));

    // The setter checks against the list of the channels as they are now.
    settings.ChannelConfigByIndex(0).EnableDigital(true);
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(1'000'000));
    EXPECT_EQ(settings.GetSampleRateOption(), SampleRateOption(1'000'000));
    // With all 16 channels on again, 500,000 Hz would need 8,000,000 bits per second. The refused
    // call must leave the earlier option stored, even though that one would no longer be offered
    // either.
    for (U32 i = 0; i < 16; ++i) {
        settings.ChannelConfigByIndex(i).EnableDigital(true);
    }
    EXPECT_EQ(MessageOf<DeviceSettingsException>(
                  [&] { settings.SetDigitalOnlyPerformanceOption(SampleRateOption(500'000)); }),
              "attempted to set invalid sample rate");
    EXPECT_EQ(settings.GetSampleRateOption(), SampleRateOption(1'000'000));
}

TEST(AnalogBasicOptionsTest, TheFourChannelModelNeedsMoreThanFullSpeed) {
    // The constructor takes the digital rate and whether there is one, the physical analog rate
    // and whether there is one, the performance level, the downsampled flag and the delivered
    // analog rate. The first option is therefore digital only.
    const std::vector<SampleRateOption> basic{SampleRateOption(24'000'000, true, 0, false, 0, false, 0),
                                              SampleRateOption(12'000'000, true, 3'000'000, true, 0, false, 3'000'000)};
    DeviceSettings settings(DeviceType::Vantix4, DeviceId(), false);
    settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::AlwaysEnabled, ChannelCapability::Toggleable,
                        0, 5);
    settings.SetAnalogBasicPerformanceOptions(basic, 8);
    EXPECT_EQ(settings.GetAnalogBitsPerSample(), 8u);

    std::vector<SampleRateOption> options;
    // Speed 0 gives this model an empty list, not an exception. The setter then has nothing to
    // match, so even an option from the configured table is refused.
    settings.SetUsbSpeed(0);
    settings.GetAnalogBasicPerformanceOptions(options);
    EXPECT_TRUE(options.empty());
    EXPECT_EQ(MessageOf<DeviceSettingsException>([&] { settings.SetAnalogBasicPerformanceOption(basic[0]); }),
              "attempted to set invalid sample rate");

    // At high speed the whole list, whatever the channels.
    settings.SetUsbSpeed(1);
    settings.ChannelConfigByIndex(0).EnableAnalog(false);
    settings.GetAnalogBasicPerformanceOptions(options);
    EXPECT_EQ(options, basic);
    settings.SetAnalogBasicPerformanceOption(basic[1]);
    EXPECT_EQ(settings.GetSampleRateOption(), basic[1]);

    // The start model offers its list even at full speed.
    DeviceSettings start(DeviceType::VantixStart, DeviceId(), false);
    start.SetAnalogBasicPerformanceOptions(basic, 8);
    start.GetAnalogBasicPerformanceOptions(options);
    EXPECT_EQ(options, basic);
}

TEST(AnalogAdvancedOptionsTest, EachLevelOffersEveryPairWithTheFastestDigitalRateThatFits) {
    // Two digital channels cost 2 bits per digital sample and the one analog channel 12 bits per
    // physical sample, so the load of an option is 2 times the digital rate plus 12 times the
    // physical analog rate.
    const DeviceSettings settings = Vantix8Settings({0, 1}, {0});
    std::vector<std::vector<SampleRateOption>> levels;
    settings.GetAnalogAdvancedPerformanceOptions(levels);
    ASSERT_EQ(levels.size(), 5u);

    ASSERT_GE(levels[0].size(), 2u);
    // The level 0 budget is 300,000,000. Analog at 10 MHz takes 120,000,000 and digital at 100 MHz
    // would add 200,000,000, so the choice falls to 50 MHz, 220,000,000 in all. Analog at 5 MHz
    // takes 60,000,000, and 100 MHz then fits with 260,000,000.
    EXPECT_EQ(levels[0][0], SampleRateOption(50'000'000, true, 10'000'000, true, 0, false, 10'000'000));
    EXPECT_EQ(levels[0][1], SampleRateOption(100'000'000, true, 5'000'000, true, 0, false, 5'000'000));
    U32 mix[4];
    DeviceCalculateMixRate(2, 1, 50'000'000, 10'000'000, 16, 12, mix[0], mix[1], mix[2], mix[3]);
    EXPECT_THAT(mix, ElementsAre(10u, 12u, 5u, 4u));

    // Level 4 has a budget of 60,000,000 bits per second.
    ASSERT_FALSE(levels[4].empty());
    // Analog at 5 MHz alone uses up the 60,000,000 and leaves nothing for digital, so the two
    // fastest pairs drop out. 2.5 MHz takes 30,000,000; the rest allows 15 MHz on two channels,
    // and 10 MHz is the fastest table rate below that.
    EXPECT_EQ(levels[4][0], SampleRateOption(10'000'000, true, 2'500'000, true, 4, false, 2'500'000));

    for (U32 level = 0; level < levels.size(); ++level) {
        // Each level takes another fifth of the link's bit rate off the budget: 300, 240, 180, 120
        // and 60 million.
        const U64 budget = 300'000'000ull * (10 - 2 * level) / 10;
        for (const SampleRateOption& option : levels[level]) {
            EXPECT_EQ(option.GetPerformanceLevel(), level);
            EXPECT_LE(12ull * option.AnalogPhysicalSampleRateHz() + 2ull * option.DigitalSampleRateHz(), budget);
            EXPECT_EQ(option.IsAnalogDownsampled(), option.AnalogPhysicalSampleRateHz() != option.AnalogSampleRateHz());
        }
    }
    // Downsampled pairs are offered with their delivered rate.
    const auto downsampled = std::find_if(levels[0].begin(), levels[0].end(),
                                          [](const auto& option) { return option.AnalogSampleRateHz() == 10; });
    ASSERT_NE(downsampled, levels[0].end());
    EXPECT_EQ(downsampled->AnalogPhysicalSampleRateHz(), 1'250'000u);
    EXPECT_TRUE(downsampled->IsAnalogDownsampled());
}

TEST(AnalogAdvancedOptionsTest, OnlyOneKindOfChannelGivesOneListAndNoChannelIsRefused) {
    std::vector<std::vector<SampleRateOption>> levels;
    Vantix8Settings({}, {0, 1, 2}).GetAnalogAdvancedPerformanceOptions(levels);
    ASSERT_EQ(levels.size(), 1u);
    ASSERT_FALSE(levels[0].empty());
    for (const SampleRateOption& option : levels[0]) {
        EXPECT_FALSE(option.HasDigitalSampleRate());
        EXPECT_EQ(option.GetPerformanceLevel(), 0u);
        EXPECT_LE(3ull * 12 * option.AnalogPhysicalSampleRateHz(), 300'000'000u);
    }
    // 3 channels of 12 bits at 10 MHz would need 360 Mbit/s: the fastest pair is not offered.
    EXPECT_EQ(levels[0][0].AnalogPhysicalSampleRateHz(), 5'000'000u);

    // Eight channels leave 37,500,000 samples per second for each, so 40 MHz and above drop out
    // and the list starts at 25 MHz. The vector from the previous call is passed again and must
    // hold one level, not two.
    Vantix8Settings({0, 1, 2, 3, 4, 5, 6, 7}, {}).GetAnalogAdvancedPerformanceOptions(levels);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_THAT(DigitalRates(levels[0]), ElementsAre(25'000'000u, 20'000'000u, 10'000'000u, 8'000'000u, 5'000'000u,
                                                     4'000'000u, 2'000'000u, 1'000'000u));

    DeviceSettings none = Vantix8Settings({}, {});
    EXPECT_EQ(MessageOf<DeviceSettingsException>([&] { none.GetAnalogAdvancedPerformanceOptions(levels); }),
              "no channels selected");
    EXPECT_EQ(MessageOf<DeviceSettingsException>(
                  [&] { none.SetAnalogAdvancedPerformanceOption(SampleRateOption(1'000'000)); }),
              "no channels selected");
}

TEST(AnalogAdvancedOptionsTest, TheSetterAcceptsAnOptionOfAnyLevelAndStoresTheCallersCopy) {
    DeviceSettings settings = Vantix8Settings({0, 1}, {0});
    std::vector<std::vector<SampleRateOption>> levels;
    settings.GetAnalogAdvancedPerformanceOptions(levels);
    // The level 3 budget is 120,000,000. Analog at 10 MHz would use all of it, so the first option
    // has 5 MHz analog, and the 60,000,000 left allow 25 MHz on two digital channels.
    ASSERT_FALSE(levels[3].empty());
    const SampleRateOption fromLevel3 = levels[3][0];
    settings.SetAnalogAdvancedPerformanceOption(fromLevel3);
    EXPECT_EQ(settings.GetSampleRateOption(), fromLevel3);

    // The same rates at level 0, where the pair goes with a faster digital rate, are not offered.
    const SampleRateOption atLevel0(fromLevel3.DigitalSampleRateHz(), true, fromLevel3.AnalogPhysicalSampleRateHz(),
                                    true, 0, fromLevel3.IsAnalogDownsampled(), fromLevel3.AnalogSampleRateHz());
    // At level 0 the 5 MHz pair goes with 100 MHz digital, so 25 MHz is missing there. The setter
    // took these same rates at level 3, so the level takes part in the match.
    ASSERT_EQ(std::find(levels[0].begin(), levels[0].end(), atLevel0), levels[0].end());
    EXPECT_EQ(MessageOf<DeviceSettingsException>([&] { settings.SetAnalogAdvancedPerformanceOption(atLevel0); }),
              "invalid sample rate option");
    EXPECT_EQ(settings.GetSampleRateOption(), fromLevel3);

    // Equality ignores the downsampled flag: the caller's flag is what is stored.
    const SampleRateOption flagged(levels[0][0].DigitalSampleRateHz(), true, levels[0][0].AnalogPhysicalSampleRateHz(),
                                   true, 0, true, levels[0][0].AnalogSampleRateHz());
    settings.SetAnalogAdvancedPerformanceOption(flagged);
    EXPECT_TRUE(settings.GetSampleRateOption().IsAnalogDownsampled());
}

} // namespace
