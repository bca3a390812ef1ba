/*
 * Checks device identity, channel enabling, rate options and the settings object built on them.
 * Several tests walk a table of cases with the expected result beside the input. Refusals go
 * through a helper that turns the exception into its text, so an accepted request is expected as
 * the empty string, while a failed assertion is observed in a child process. The tests that choose
 * or list rates first set the speed, the tables and the channels, because the offered options
 * depend on all three.
 */
#include "support/ChildProcess.h"
#include "vantix_interface/settings/DeviceSettings.h"
#include "vantix_interface/settings/DeviceSettingsException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs `body` and returns the text of the DeviceSettingsException it throws ("" when it throws none).
template <typename Body>
std::string Refusal(Body&& body) {
    // Only DeviceSettingsException is caught; another type passes through and fails the test.
    // Callers compare the text, so a changed message breaks them too.
    try {
        body();
    } catch (const DeviceSettingsException& refusal) {
        return refusal.what();
    }
    return "";
}

// Both parts of the key matter to the per-device maps: an ordering that left out the id would
// merge two units of one model into one entry.
TEST(DeviceIdTest, OrdersByTypeThenByUnsignedId) {
    const DeviceId defaultId;
    EXPECT_EQ(defaultId.GetId(), 0u);
    EXPECT_EQ(defaultId.GetType(), DeviceType::Unknown);

    struct Case {
        DeviceId mLower;
        DeviceId mHigher;
    };
    // 0x8000000000000000 has only the top bit set; a signed comparison would put it below 1 and
    // fail the second case.
    const Case cases[] = {
        {{~0ull, DeviceType::Vantix}, {0, DeviceType::Vantix16}},                 // the type decides first
        {{1, DeviceType::Vantix8}, {0x8000000000000000ull, DeviceType::Vantix8}}, // ids compare unsigned
        {{~0ull, DeviceType::UnprogrammedFx2}, defaultId},                        // the default orders after types 0-9
        {defaultId, {0, DeviceType::UnprogrammedFx3}},                            // and before type 11
    };
    // Both directions are tested, since an ordering that answered true both ways would pass the
    // first line yet break std::map.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.mLower < c.mHigher);
        EXPECT_FALSE(c.mHigher < c.mLower);
        EXPECT_NE(c.mLower, c.mHigher);
    }
    EXPECT_EQ(defaultId, DeviceId(0, DeviceType::Unknown));
    EXPECT_NE(defaultId, DeviceId(0, DeviceType::Vantix));

    // The device maps are ordered by it.
    std::map<DeviceId, int> devices{{{5, DeviceType::Vantix4}, 1}, {{9, DeviceType::Vantix}, 2}, {{}, 3}};
    // Vantix is 0, Vantix4 is 4 and Unknown is 10, so id 9 comes first although 5 is smaller, and
    // the default id comes last.
    EXPECT_EQ(devices.begin()->first, DeviceId(9, DeviceType::Vantix));
    EXPECT_EQ(devices.rbegin()->first, DeviceId());
}

// An absent side must report NotApplicable, not Disabled, so that the state alone tells it from a
// side that exists but is off.
TEST(ChannelConfigurationTest, EverySideThatExistsStartsEnabledUnlessHardwareDisabled) {
    using Kind = ChannelKind;
    using Cap = ChannelCapability;
    using State = ChannelEnableState;
    struct Case {
        Kind mKind;
        Cap mDigital;
        Cap mAnalog;
        State mDigitalState;
        State mAnalogState;
    };
    const Case cases[] = {
        {Kind::Digital, Cap::AlwaysEnabled, Cap::NotPresent, State::Enabled, State::NotApplicable},
        {Kind::Digital, Cap::HardwareDisabled, Cap::NotPresent, State::Disabled, State::NotApplicable},
        {Kind::Analog, Cap::NotPresent, Cap::Toggleable, State::NotApplicable, State::Enabled},
        {Kind::Analog, Cap::NotPresent, Cap::HardwareDisabled, State::NotApplicable, State::Disabled},
        {Kind::DigitalAndAnalog, Cap::Toggleable, Cap::HardwareDisabled, State::Enabled, State::Disabled},
        {Kind::DigitalAndAnalog, Cap::HardwareDisabled, Cap::Toggleable, State::Disabled, State::Enabled},
    };
    for (const Case& c : cases) {
        const ChannelConfiguration channel(c.mKind, c.mDigital, c.mAnalog, -10.0f, 10.0f);
        EXPECT_EQ(channel.GetDigitalState(), c.mDigitalState);
        EXPECT_EQ(channel.GetAnalogState(), c.mAnalogState);
        EXPECT_EQ(channel.HasDigital(), c.mKind != Kind::Analog);
        EXPECT_EQ(channel.HasAnalog(), c.mKind != Kind::Digital);
        EXPECT_EQ(channel.GetMinimumVoltage(), -10.0f);
        EXPECT_EQ(channel.GetMaximumVoltage(), 10.0f);
    }
}

TEST(ChannelConfigurationTest, EnablesFollowTheCapabilityAndRefusalsChangeNothing) {
    using Cap = ChannelCapability;
    struct Case {
        const char* mName;
        Cap mCapability;
        bool mDigitalSide;
        bool mEnable;
        const char* mRefusal; // "" when accepted
        bool mEnabledAfter;
    };
    // The two sides do not follow the same rule. Enabling is accepted for an always-enabled or
    // absent digital side but refused for the analog counterparts. Among the digital refusals,
    // enabling a hardware-disabled side has a message of its own.
    const Case cases[] = {
        {"digital always-enabled, enable", Cap::AlwaysEnabled, true, true, "", true},
        {"digital always-enabled, disable", Cap::AlwaysEnabled, true, false, "invalid enable state", true},
        {"digital not-present, enable", Cap::NotPresent, true, true, "", true},
        {"digital toggleable, disable", Cap::Toggleable, true, false, "", false},
        {"digital hardware-disabled, enable", Cap::HardwareDisabled, true, true, "digital channel cannot be enabled",
         false},
        {"digital hardware-disabled, disable", Cap::HardwareDisabled, true, false, "invalid enable state", false},
        {"analog toggleable, disable", Cap::Toggleable, false, false, "", false},
        {"analog toggleable, enable", Cap::Toggleable, false, true, "", true},
        {"analog not-present, enable", Cap::NotPresent, false, true, "invalid enable state", false},
        {"analog not-present, disable", Cap::NotPresent, false, false, "invalid enable state", false},
        {"analog always-enabled, enable", Cap::AlwaysEnabled, false, true, "invalid enable state", true},
        {"analog hardware-disabled, enable", Cap::HardwareDisabled, false, true, "invalid enable state", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // An absent side needs a kind without it, so the tested side picks the opposite kind; the
        // other capabilities use a channel with both sides.
        const ChannelKind kind = c.mCapability == Cap::NotPresent
                                     ? (c.mDigitalSide ? ChannelKind::Analog : ChannelKind::Digital)
                                     : ChannelKind::DigitalAndAnalog;
        // The capability under test goes to one side and the other is toggleable, so an unexpected
        // refusal points to the tested side.
        ChannelConfiguration channel(kind, c.mDigitalSide ? c.mCapability : Cap::Toggleable,
                                     c.mDigitalSide ? Cap::Toggleable : c.mCapability, 0.0f, 5.0f);
        const ChannelConfiguration before = channel;
        const std::string refusal =
            Refusal([&] { c.mDigitalSide ? channel.EnableDigital(c.mEnable) : channel.EnableAnalog(c.mEnable); });
        EXPECT_EQ(refusal, c.mRefusal);
        if (!refusal.empty()) {
            EXPECT_EQ(channel, before);
        }
        // Checked for accepted and refused requests alike: an always-enabled side must still read
        // true after a refused disable.
        EXPECT_EQ(c.mDigitalSide ? channel.IsDigitalEnabled() : channel.IsAnalogEnabled(), c.mEnabledAfter);
    }
}

TEST(SampleRateOptionTest, ReadingAMissingRateIsRefused) {
    const SampleRateOption unset;
    EXPECT_FALSE(unset.IsSet());
    // An unset option also lacks both rates; the expected text shows that the unset test comes
    // first.
    EXPECT_EQ(Refusal([&] { unset.DigitalSampleRateHz(); }), "attempt to read un-set SampleRateOption");
    EXPECT_EQ(Refusal([&] { unset.AnalogPhysicalSampleRateHz(); }), "attempt to read un-set SampleRateOption");

    const SampleRateOption digital(24'000'000);
    // The one-argument constructor gives a digital rate only, so the analog getter refuses
    // although the option is set.
    EXPECT_EQ(digital.DigitalSampleRateHz(), 24'000'000u);
    EXPECT_FALSE(digital.HasAnalogSampleRate());
    EXPECT_FALSE(digital.IsAnalogDownsampled());
    EXPECT_EQ(digital.GetPerformanceLevel(), 0u);
    EXPECT_EQ(Refusal([&] { digital.AnalogPhysicalSampleRateHz(); }), "analog sample rate is not valid");

    // The ADC runs at 1,250,000 Hz and the user receives a tenth of that, so swapped getters would
    // show.
    const SampleRateOption analog(0, false, 1'250'000, true, 3, true, 125'000);
    EXPECT_EQ(analog.AnalogPhysicalSampleRateHz(), 1'250'000u);
    EXPECT_EQ(analog.AnalogSampleRateHz(), 125'000u);
    EXPECT_EQ(analog.GetPerformanceLevel(), 3u);
    EXPECT_TRUE(analog.IsAnalogDownsampled());
    EXPECT_EQ(Refusal([&] { analog.DigitalSampleRateHz(); }), "digital sample rate is not valid");
}

TEST(SampleRateOptionTest, EqualityIgnoresOnlyTheDownsampledFlag) {
    const SampleRateOption base(10'000'000, true, 1'250'000, true, 2, false, 125'000);
    EXPECT_EQ(base, SampleRateOption(10'000'000, true, 1'250'000, true, 2, true, 125'000));
    // Each entry changes one argument of the base, in order: digital rate, digital flag, physical
    // rate, analog flag, level and delivered rate. A field added to the comparison needs an entry
    // of its own here.
    const SampleRateOption different[] = {
        {20'000'000, true, 1'250'000, true, 2, false, 125'000}, {10'000'000, false, 1'250'000, true, 2, false, 125'000},
        {10'000'000, true, 625'000, true, 2, false, 125'000},   {10'000'000, true, 1'250'000, false, 2, false, 125'000},
        {10'000'000, true, 1'250'000, true, 1, false, 125'000}, {10'000'000, true, 1'250'000, true, 2, false, 5'000},
    };
    for (const SampleRateOption& option : different) {
        EXPECT_FALSE(option == base);
    }
    // Every value but the set mark is equal, so this fails if equality stops comparing it.
    EXPECT_FALSE(SampleRateOption() == SampleRateOption(0, false, 0, false, 0, false, 0));
}

TEST(DeviceSettingsTest, ConstructionNamesTheModelAndLeavesTheRestEmpty) {
    const std::pair<DeviceType, const char*> names[] = {
        {DeviceType::Vantix, "Vantix"},
        {DeviceType::Vantix16, "Vantix16"},
        {DeviceType::VantixStart, "Vantix Start"},
        {DeviceType::Vantix4, "Vantix 4"},
        {DeviceType::Vantix8, "Vantix 8"},
        {DeviceType::VantixPro8, "Vantix Pro 8"},
        {DeviceType::VantixPro16, "Vantix Pro 16"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(DeviceSettings::GetFormalNameForDevice(type), name);
        const DeviceSettings settings(type, DeviceId(42, type), true);
        EXPECT_EQ(settings.GetFormalName(), name);
        EXPECT_EQ(settings.GetDeviceId(), DeviceId(42, type));
        EXPECT_TRUE(settings.IsFakeDevice());
        EXPECT_EQ(settings.GetName(), "");
        EXPECT_EQ(settings.ChannelCount(), 0u);
        EXPECT_FALSE(settings.GetSampleRateOption().IsSet());
        EXPECT_FALSE(settings.HasThresholdOptions());
        // With no channels and an unset option the bit rate is 0 instead of a refusal, because
        // each rate is read only after its flag.
        EXPECT_EQ(settings.GetCaptureBitRate(), 0u);
    }
}

TEST(DeviceSettingsTest, ATypeWithoutAModelIsAProgrammingError) {
    for (const DeviceType type : {DeviceType::Unknown, DeviceType::UnprogrammedFx2, DeviceType::UnprogrammedFx3}) {
        // The constructor looks up the formal name, and the failed assertion ends the process, so
        // it runs in a child to let the test go on.
        const auto result = TestSupport::RunInChildProcess([type] { DeviceSettings(type, DeviceId(), false); });
        EXPECT_FALSE(result.mExited);
        EXPECT_THAT(result.mOutput, HasSubstr("Assert: unknown device type : false [ "));
    }
}

TEST(DeviceSettingsTest, CountsEnabledSidesByCapabilityAndState) {
    DeviceSettings settings(DeviceType::Vantix16, DeviceId(1, DeviceType::Vantix16), false);
    for (int i = 0; i < 16; ++i) {
        settings.AddChannel(ChannelKind::Digital, ChannelCapability::Toggleable, ChannelCapability::NotPresent, 0, 0);
    }
    EXPECT_EQ(settings.EnabledDigitalChannelCount(), 16u);
    EXPECT_EQ(settings.EnabledAnalogChannelCount(), 0u);
    EXPECT_FALSE(settings.HasAnalogChannels());
    settings.ChannelConfigByIndex(3).EnableDigital(false);
    EXPECT_EQ(settings.EnabledDigitalChannelCount(), 15u);

    // Professional-style channels: a hardware-disabled side is never counted, an always-enabled one always.
    DeviceSettings mixed(DeviceType::VantixPro16, DeviceId(), false);
    mixed.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::AlwaysEnabled, ChannelCapability::Toggleable,
                     -10, 10);
    mixed.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::HardwareDisabled,
                     ChannelCapability::HardwareDisabled, -10, 10);
    mixed.AddChannel(ChannelKind::Analog, ChannelCapability::NotPresent, ChannelCapability::Toggleable, -10, 10);
    EXPECT_TRUE(mixed.HasAnalogChannels());
    // Only channel 0 has a usable digital side: channel 1 is hardware-disabled and channel 2 has
    // none. The analog sides of channels 0 and 2 count, which gives 2.
    EXPECT_EQ(mixed.EnabledDigitalChannelCount(), 1u);
    EXPECT_EQ(mixed.EnabledAnalogChannelCount(), 2u);
    mixed.ChannelConfigByIndex(0).EnableAnalog(false);
    EXPECT_EQ(mixed.EnabledAnalogChannelCount(), 1u);
}

TEST(DeviceSettingsTest, AChannelIndexPastTheEndIsRefused) {
    DeviceSettings settings(DeviceType::Vantix, DeviceId(), false);
    settings.AddChannel(ChannelKind::Digital, ChannelCapability::AlwaysEnabled, ChannelCapability::NotPresent, 0, 0);
    EXPECT_EQ(Refusal([&] { settings.ChannelConfigByIndex(1); }), "index out of range");
    // std::as_const selects the const overload, which has its own bounds test, and the index is
    // the largest a U32 can hold.
    EXPECT_EQ(Refusal([&] { std::as_const(settings).ChannelConfigByIndex(0xFFFFFFFF); }), "index out of range");
    EXPECT_EQ(Refusal([&] { settings.ChannelConfigByIndex(0); }), "");
    // The capture interface node catches the refusal as the program's own exception.
    EXPECT_THROW(settings.ChannelConfigByIndex(7), Tervan::TervanException);
}

TEST(DeviceSettingsTest, KeepsNamesThresholdsAndRateTablesAsTheModelsGiveThem) {
    DeviceSettings settings(DeviceType::Vantix8, DeviceId(), false);
    settings.SetName("bench unit");
    EXPECT_EQ(settings.GetName(), "bench unit");
    settings.SetName(nullptr);
    EXPECT_EQ(settings.GetName(), "");

    settings.AddThresholdOption("1.8V to 3.6V");
    settings.AddThresholdOption("3.6V to 5.0V");
    EXPECT_THAT(settings.GetThresholdOptions(), ElementsAre("1.8V to 3.6V", "3.6V to 5.0V"));
    // The selection is not checked against the two options above, unlike a rate option.
    settings.SetThresholdOption("not offered");
    EXPECT_EQ(settings.GetThresholdOption(), "not offered");

    // Both tables are handed over unsorted; the expected list at the end shows the digital rates
    // in descending order.
    settings.SetAnalogAdvancedSampleRates({{1'250'000, 1'000}, {10'000'000, 10'000'000}, {1'250'000, 125'000}},
                                          {5'000'000, 100'000'000, 25'000'000}, 12);
    EXPECT_EQ(settings.GetAnalogBitsPerSample(), 12u);
    // Needed for the expected result: at the initial speed 0 the link carries 6,000,000 bits per
    // second and only the 5 MHz rate would fit.
    settings.SetUsbSpeed(1);
    settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::Toggleable, ChannelCapability::Toggleable, 0,
                        5);
    // Turning the analog side off leads the builder into its digital-only path, which returns one
    // list and does not read the rate pairs.
    settings.ChannelConfigByIndex(0).EnableAnalog(false);
    std::vector<std::vector<SampleRateOption>> options;
    settings.GetAnalogAdvancedPerformanceOptions(options);
    ASSERT_EQ(options.size(), 1u);
    std::vector<U32> rates;
    for (const SampleRateOption& option : options[0]) {
        rates.push_back(option.DigitalSampleRateHz());
    }
    EXPECT_THAT(rates, ElementsAre(100'000'000u, 25'000'000u, 5'000'000u));
}

TEST(DeviceSettingsTest, CaptureBitRateCountsEnabledSidesAtTheirRates) {
    DeviceSettings settings(DeviceType::Vantix8, DeviceId(), false);
    for (int i = 0; i < 8; ++i) {
        settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::Toggleable, ChannelCapability::Toggleable,
                            0, 5);
    }
    // At speed 1 the link carries 300,000,000 bits per second, enough for the 200,000,000 chosen
    // below; at speed 0 the option would be refused.
    settings.SetUsbSpeed(1);
    // Both pairs share the physical rate and differ in what they deliver, so their bit rates must
    // come out equal.
    settings.SetAnalogAdvancedSampleRates({{1'250'000, 1'250'000}, {1'250'000, 125'000}}, {10'000'000}, 12);

    // Downsampled on the host: the ADC's physical rate costs the bandwidth.
    settings.SetAnalogAdvancedPerformanceOption(SampleRateOption(10'000'000, true, 1'250'000, true, 0, true, 125'000));
    EXPECT_EQ(settings.GetCaptureBitRate(), 8ull * 10'000'000 + 8ull * 1'250'000 * 12);
    EXPECT_EQ(settings.GetCaptureBitRate(), 200'000'000u);

    settings.SetAnalogAdvancedPerformanceOption(
        SampleRateOption(10'000'000, true, 1'250'000, true, 0, false, 1'250'000));
    EXPECT_EQ(settings.GetCaptureBitRate(), 200'000'000u);

    // The selected option stays as it is while the channels change under it: channels 0 to 2 keep
    // their digital side, 0 and 1 their analog side.
    for (U32 i = 0; i < 8; ++i) {
        settings.ChannelConfigByIndex(i).EnableAnalog(i < 2);
        settings.ChannelConfigByIndex(i).EnableDigital(i < 3);
    }
    // 30,000,000 + 30,000,000 = 60,000,000: the result follows the current channels and is not
    // stored at selection.
    EXPECT_EQ(settings.GetCaptureBitRate(), 3ull * 10'000'000 + 2ull * 1'250'000 * 12);
}

} // namespace
