/*
 * Builds device settings for tests, switches their channels on and off, and selects a sample rate
 * option from those the settings offer. MakeAdvancedSettings supplies the object; the other
 * helpers change the one passed by reference. The two selection functions walk the offered options
 * level by level, apply the first match to the settings and return a copy of it, so the caller can
 * read the rates in force.
 */
#include "vantix_interface/testing/AdvancedSettingsHelpers.h"

#include <algorithm>
#include <numeric>

std::vector<U32> FirstChannels(U32 count) {
    std::vector<U32> channels(count);
    // A count of 3 gives 0, 1, 2; a count of 0 gives an empty list.
    std::iota(channels.begin(), channels.end(), U32{0});
    return channels;
}

void EnableChannels(DeviceSettings& settings, const std::vector<U32>& digital, const std::vector<U32>& analog) {
    // A plain membership test, so the order of the lists and repeated numbers make no difference.
    // Numbers at or above the settings' channel count are never looked up and have no effect.
    const auto listed = [](const std::vector<U32>& channels, U32 channel) {
        return std::find(channels.begin(), channels.end(), channel) != channels.end();
    };
    // Enable first: the settings refuse to be left without any channel.
    for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
        ChannelConfiguration& configuration = settings.ChannelConfigByIndex(channel);
        if (listed(digital, channel)) {
            configuration.EnableDigital(true);
        }
        if (listed(analog, channel)) {
            configuration.EnableAnalog(true);
        }
    }
    // Going from digital channel 0 alone to analog channel 3 alone, the first pass has already
    // enabled 3, so turning 0 off here still leaves one channel on. Sides that are already off are
    // not touched.
    for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
        ChannelConfiguration& configuration = settings.ChannelConfigByIndex(channel);
        if (!listed(digital, channel) && configuration.IsDigitalEnabled()) {
            configuration.EnableDigital(false);
        }
        if (!listed(analog, channel) && configuration.IsAnalogEnabled()) {
            configuration.EnableAnalog(false);
        }
    }
}

std::optional<SampleRateOption> SelectAdvancedOption(DeviceSettings& settings,
                                                     U32 digitalRate,
                                                     U32 analogPhysicalRate,
                                                     U32 analogDeliveredRate) {
    std::vector<std::vector<SampleRateOption>> levels;
    settings.GetAnalogAdvancedPerformanceOptions(levels);
    for (const auto& options : levels) {
        for (const SampleRateOption& option : options) {
            // A missing rate compares as 0, so a digital rate of 0 finds an analog-only option.
            // The rate getters are called only after the matching Has check.
            const U32 digital = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
            const U32 physical = option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0;
            const U32 delivered = option.HasAnalogSampleRate() ? option.AnalogSampleRateHz() : 0;
            if (digital == digitalRate && physical == analogPhysicalRate && delivered == analogDeliveredRate) {
                settings.SetAnalogAdvancedPerformanceOption(option);
                // The returned optional holds its own copy, which outlives the local list of
                // levels.
                return option;
            }
        }
    }
    return std::nullopt;
}

std::optional<SampleRateOption> SelectFirstMixedOption(DeviceSettings& settings,
                                                       U32 analogPhysicalRate,
                                                       U32 analogDeliveredRate) {
    std::vector<std::vector<SampleRateOption>> levels;
    settings.GetAnalogAdvancedPerformanceOptions(levels);
    for (const auto& options : levels) {
        for (const SampleRateOption& option : options) {
            // Both sides must be present here, and the digital rate is left open: the first option
            // in offer order decides it. Unlike in SelectAdvancedOption, a 0 does not stand for a
            // missing rate.
            if (option.HasDigitalSampleRate() && option.HasAnalogSampleRate() &&
                option.AnalogPhysicalSampleRateHz() == analogPhysicalRate &&
                option.AnalogSampleRateHz() == analogDeliveredRate) {
                settings.SetAnalogAdvancedPerformanceOption(option);
                return option;
            }
        }
    }
    return std::nullopt;
}

DeviceSettings MakeAdvancedSettings(DeviceType type,
                                    U32 channelCount,
                                    std::vector<U32> digitalRates,
                                    std::vector<std::pair<U32, U32>> analogRatePairs,
                                    const std::vector<std::string>& thresholds) {
    DeviceSettings settings(type, DeviceId(1, type), true);
    for (U32 channel = 0; channel < channelCount; ++channel) {
        settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::Toggleable, ChannelCapability::Toggleable,
                            0.0f, 5.0f);
    }
    settings.SetUsbSpeed(2);
    // Both rate lists were taken by value and are moved from here, so they must not be read
    // afterwards.
    settings.SetAnalogAdvancedSampleRates(std::move(analogRatePairs), std::move(digitalRates), 12);
    for (const std::string& threshold : thresholds) {
        settings.AddThresholdOption(threshold);
    }
    // The first threshold listed becomes the selected one. With an empty list front() would be
    // undefined, and the selection stays as the settings had it.
    if (!thresholds.empty()) {
        settings.SetThresholdOption(thresholds.front());
    }
    return settings;
}
