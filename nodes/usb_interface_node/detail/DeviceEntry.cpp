#include "usb_interface_node/detail/DeviceEntry.h"

#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/TervanException.h"
#include "vantix_interface/models/Vantix16Device.h"
#include "vantix_interface/settings/ChannelConfiguration.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

namespace Tervan::Graph::Detail {

namespace {

using ChannelType = TervanDeviceState::ChannelType;

// Whether a side may be switched to `enabled` from where it is now; the device layer refuses anything else.
bool DigitalMayBecome(const ChannelConfiguration& channel, bool enabled) {
    if (!channel.HasDigital() || channel.IsDigitalHardwareDisabled()) {
        return !enabled;
    }
    return enabled || channel.IsDigitalToggleable();
}

bool AnalogMayBecome(const ChannelConfiguration& channel) {
    return channel.HasAnalog() && channel.IsAnalogToggleable();
}

// Switches one side when it changes; a change the side cannot take throws and leaves it.
void SwitchSide(ChannelConfiguration& channel, ChannelType type, bool enabled, U32 index) {
    if (type == ChannelType::Digital) {
        if (channel.IsDigitalEnabled() == enabled) {
            return;
        }
        if (!DigitalMayBecome(channel, enabled)) {
            throw TervanException("digital side of channel " + std::to_string(index) + " cannot be " +
                                  (enabled ? "enabled" : "disabled"));
        }
        channel.EnableDigital(enabled);
    } else {
        if (channel.IsAnalogEnabled() == enabled) {
            return;
        }
        if (!AnalogMayBecome(channel)) {
            throw TervanException("analog side of channel " + std::to_string(index) + " cannot be switched");
        }
        channel.EnableAnalog(enabled);
    }
}

uint64_t SideDistance(bool hasLeft, U32 left, bool hasRight, U32 right) {
    if (!hasLeft || !hasRight) {
        return std::numeric_limits<uint32_t>::max();
    }
    return left > right ? left - right : right - left;
}

} // namespace

void DeviceEntry::SetLed(const TervanDeviceState::LedSetting& setting) {
    const U32 ledType = device->GetLedType();
    if (ledType == 1) {
        if (const auto* single = std::get_if<TervanDeviceState::SingleLed>(&setting)) {
            led = setting;
            device->SetRgbLed(single->brightness, single->brightness, single->brightness);
        }
    } else if (ledType == 2) {
        if (const auto* rgb = std::get_if<TervanDeviceState::RgbLed>(&setting)) {
            led = setting;
            device->SetRgbLed(rgb->red, rgb->green, rgb->blue);
        }
    }
}

void DeviceEntry::ApplySettings(const TervanDeviceState::ConnectedDevice::Settings& requested) {
    // The option is chosen from the list the entry offered before the channels change.
    SetSampleRateOption(*settings, FindSampleRateOption(sampleRateOptions, requested.sampleRate));
    std::string refused;
    for (U32 index = 0; index < settings->ChannelCount(); ++index) {
        ChannelConfiguration& channel = settings->ChannelConfigByIndex(index);
        const auto wants = [&](ChannelType type) {
            return std::find(requested.enabledChannels.begin(), requested.enabledChannels.end(),
                             TervanDeviceState::DeviceChannel{type, static_cast<int32_t>(index)}) !=
                   requested.enabledChannels.end();
        };
        for (const ChannelType type : {ChannelType::Analog, ChannelType::Digital}) {
            try {
                SwitchSide(channel, type, wants(type), index);
            } catch (const TervanException& error) {
                refused = error.what();
            }
        }
    }
    if (!refused.empty()) {
        throw TervanException(refused);
    }
    if (settings->HasThresholdOptions()) {
        if (requested.digitalThreshold) {
            const std::vector<std::string> options = settings->GetThresholdOptions();
            const auto found = std::find(options.begin(), options.end(), requested.digitalThreshold->description);
            if (found == options.end()) {
                throw TervanException("The specified threshold option isn't available");
            }
            settings->SetThresholdOption(*found);
            if (auto* sixteen = dynamic_cast<Vantix16Device*>(device.get())) {
                sixteen->SetLv33(found != options.begin());
            }
        } else {
            settings->SetThresholdOption("");
        }
    }
    if (requested.led) {
        SetLed(*requested.led);
    }
}

void DeviceEntry::EnableChannel(const TervanDeviceState::DeviceChannel& channel, bool enabled) {
    if (channel.index < 0 || static_cast<U32>(channel.index) >= settings->ChannelCount()) {
        throw TervanException("no channel " + std::to_string(channel.index));
    }
    const auto index = static_cast<U32>(channel.index);
    ChannelConfiguration& configuration = settings->ChannelConfigByIndex(index);
    SwitchSide(configuration, channel.type, enabled, index);
    try {
        sampleRateOptions = GetSampleRateOptions(*settings);
    } catch (const TervanException&) {
        // Settings that offer no rate (the last channel switched off) are not taken.
        SwitchSide(configuration, channel.type, !enabled, index);
        throw;
    }
    if (const auto nearest = FindNearestSampleRateOption(sampleRateOptions, settings->GetSampleRateOption())) {
        if (!(*nearest == settings->GetSampleRateOption())) {
            SetSampleRateOption(*settings, *nearest);
        }
    }
}

std::vector<SampleRateOption> GetSampleRateOptions(const DeviceSettings& settings) {
    std::vector<SampleRateOption> options;
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly:
        settings.GetDigitalOnlyPerforamnceOptions(options);
        break;
    case PerformanceInterfaceType::AnalogBasic:
        settings.GetAnalogBasicPerformanceOptions(options);
        break;
    case PerformanceInterfaceType::AnalogAdvanced: {
        std::vector<std::vector<SampleRateOption>> groups;
        settings.GetAnalogAdvancedPerformanceOptions(groups);
        for (const auto& group : groups) {
            options.insert(options.end(), group.begin(), group.end());
        }
        break;
    }
    }
    return options;
}

void SetSampleRateOption(DeviceSettings& settings, const SampleRateOption& option) {
    switch (settings.GetPerformanceInterfaceType()) {
    case PerformanceInterfaceType::DigitalOnly:
        settings.SetDigitalOnlyPerformanceOption(option);
        break;
    case PerformanceInterfaceType::AnalogBasic:
        settings.SetAnalogBasicPerformanceOption(option);
        break;
    case PerformanceInterfaceType::AnalogAdvanced:
        settings.SetAnalogAdvancedPerformanceOption(option);
        break;
    }
}

SampleRateOption FindSampleRateOption(const std::vector<SampleRateOption>& options,
                                      const TervanDeviceState::SampleRateSetting& requested) {
    for (const SampleRateOption& option : options) {
        const bool analogMatches = option.HasAnalogSampleRate() == requested.analog.has_value() &&
                                   (!requested.analog || option.AnalogPhysicalSampleRateHz() == *requested.analog);
        const bool digitalMatches = option.HasDigitalSampleRate() == requested.digital.has_value() &&
                                    (!requested.digital || option.DigitalSampleRateHz() == *requested.digital);
        if (analogMatches && digitalMatches) {
            return option;
        }
    }
    throw TervanException("Specified sample rates not available");
}

std::optional<SampleRateOption> FindNearestSampleRateOption(const std::vector<SampleRateOption>& options,
                                                            const SampleRateOption& current) {
    std::optional<SampleRateOption> nearest;
    uint64_t nearestDistance = std::numeric_limits<uint64_t>::max();
    const bool currentSet = current.IsSet();
    for (const SampleRateOption& option : options) {
        const bool currentAnalog = currentSet && current.HasAnalogSampleRate();
        const bool currentDigital = currentSet && current.HasDigitalSampleRate();
        const uint64_t distance =
            SideDistance(currentAnalog, currentAnalog ? current.AnalogPhysicalSampleRateHz() : 0,
                         option.HasAnalogSampleRate(),
                         option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0) +
            SideDistance(currentDigital, currentDigital ? current.DigitalSampleRateHz() : 0,
                         option.HasDigitalSampleRate(),
                         option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0);
        if (!nearest || distance < nearestDistance) {
            nearest = option;
            nearestDistance = distance;
        }
    }
    return nearest;
}

TervanDeviceState::SampleRateSetting ToSampleRateSetting(const SampleRateOption& option) {
    TervanDeviceState::SampleRateSetting rate;
    if (!option.IsSet()) {
        return rate;
    }
    if (option.HasDigitalSampleRate()) {
        rate.digital = static_cast<double>(option.DigitalSampleRateHz());
    }
    if (option.HasAnalogSampleRate()) {
        rate.analog = static_cast<double>(option.AnalogPhysicalSampleRateHz());
    }
    return rate;
}

} // namespace Tervan::Graph::Detail
