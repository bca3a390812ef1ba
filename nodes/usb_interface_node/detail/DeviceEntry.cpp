/*
 * Edits the settings kept for one device and keeps the list of sample rate options in step with
 * the enabled channels. Which rates are offered depends on the channels, so both ApplySettings and
 * EnableChannel switch sides first and then recompute the list and move the selected option onto
 * it. The free functions hide the three performance interface types behind one flat list, which
 * the exact and the nearest search then walk in order. Nothing here locks; the caller holds the
 * lock that guards the entry.
 */
#include "usb_interface_node/detail/DeviceEntry.h"

#include "usb_interface_node/CaptureActions.h"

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
    // A side that is absent or disabled in hardware can only be off, so a request for off passes
    // and one for on is refused.
    if (!channel.HasDigital() || channel.IsDigitalHardwareDisabled()) {
        return !enabled;
    }
    // Any side that is present may be asked to be on; switching it off needs a toggleable side, so
    // an always-enabled one refuses.
    return enabled || channel.IsDigitalToggleable();
}

bool AnalogMayBecome(const ChannelConfiguration& channel) {
    // Takes no target state, unlike the digital test: SwitchSide asks only when the state would
    // change, and either direction needs a toggleable side.
    return channel.HasAnalog() && channel.IsAnalogToggleable();
}

// Switches one side when it changes; a change the side cannot take throws and leaves it.
void SwitchSide(ChannelConfiguration& channel, ChannelType type, bool enabled, U32 index) {
    if (type == ChannelType::Digital) {
        // Asking for the state the side already has returns before the permission test, so a
        // request that repeats the state of a fixed side does not throw.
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

std::string SideName(ChannelType type) {
    return type == ChannelType::Digital ? "Digital" : "Analog";
}

// Sets both sides of every channel of the settings from the request; a side that cannot take its change keeps its
// state. Returns the last refusal, or an empty text.
std::string SwitchChannels(DeviceSettings& settings, const std::vector<TervanDeviceState::DeviceChannel>& wanted) {
    std::string refused;
    for (U32 index = 0; index < settings.ChannelCount(); ++index) {
        ChannelConfiguration& channel = settings.ChannelConfigByIndex(index);
        for (const ChannelType type : {ChannelType::Analog, ChannelType::Digital}) {
            // The request lists only what is to be on; a side missing from it is switched off.
            // With {Digital, 0} alone on a two-channel device, digital 0 goes on while analog 0
            // and both sides of channel 1 go off.
            const bool enabled =
                std::find(wanted.begin(), wanted.end(),
                          TervanDeviceState::DeviceChannel{type, static_cast<int32_t>(index)}) != wanted.end();
            // Caught per side, so one refusal does not keep the remaining sides from being set; a
            // later refusal overwrites the text of an earlier one.
            try {
                SwitchSide(channel, type, enabled, index);
            } catch (const TervanException& error) {
                refused = error.what();
            }
        }
    }
    return refused;
}

// Equal rates on both sides, the delivered analog rate included; the bandwidth level may differ.
bool SameRates(const SampleRateOption& left, const SampleRateOption& right) {
    // Both options must have the same sides before any rate is compared, so the tests below read a
    // rate only where both have it.
    if (left.HasDigitalSampleRate() != right.HasDigitalSampleRate() ||
        left.HasAnalogSampleRate() != right.HasAnalogSampleRate()) {
        return false;
    }
    if (left.HasDigitalSampleRate() && left.DigitalSampleRateHz() != right.DigitalSampleRateHz()) {
        return false;
    }
    return !left.HasAnalogSampleRate() || (left.AnalogPhysicalSampleRateHz() == right.AnalogPhysicalSampleRateHz() &&
                                           left.AnalogSampleRateHz() == right.AnalogSampleRateHz());
}

std::string Describe(const SampleRateOption& option) {
    if (!option.IsSet()) {
        return "none";
    }
    std::string text;
    if (option.HasDigitalSampleRate()) {
        text = "digital " + std::to_string(option.DigitalSampleRateHz()) + " Hz";
    }
    if (option.HasAnalogSampleRate()) {
        text += std::string(text.empty() ? "" : ", ") + "analog " +
                std::to_string(option.AnalogPhysicalSampleRateHz()) + " Hz";
    }
    return text + " (level " + std::to_string(option.GetPerformanceLevel()) + ")";
}

uint64_t SideDistance(bool hasLeft, U32 left, bool hasRight, U32 right) {
    // A missing side costs the largest 32-bit value, so an option that lacks a side the current
    // one has ranks behind one that has it at nearly any rate. From digital 100 MHz, an option at
    // 50 MHz costs 50000000 for that side, an option without digital 4294967295. The 64-bit result
    // lets two such costs be added without wrapping.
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
            // A single-colour LED is driven through the same call as an RGB one, with its
            // brightness in all three components.
            device->SetRgbLed(single->brightness, single->brightness, single->brightness);
        }
    } else if (ledType == 2) {
        if (const auto* rgb = std::get_if<TervanDeviceState::RgbLed>(&setting)) {
            led = setting;
            device->SetRgbLed(rgb->red, rgb->green, rgb->blue);
        }
    }
}

// Works in a fixed order: trial of the channels, rate, channels, new option list, threshold, LED.
// A rate that is not offered throws from FindSampleRateOption before the settings are touched; a
// later failure leaves the earlier steps in place.
void DeviceEntry::ApplySettings(const TervanDeviceState::ConnectedDevice::Settings& requested) {
    const U32 channelCount = settings->ChannelCount();
    // This loop only logs. The skipping itself comes from SwitchChannels, which walks the channels
    // the device has and so never looks up an index outside them.
    for (const TervanDeviceState::DeviceChannel& channel : requested.enabledChannels) {
        if (channel.index < 0 || static_cast<U32>(channel.index) >= channelCount) {
            TERVAN_LOG(SetTervanDeviceSettings::TypeId().GetName() + " for device " +
                       std::to_string(device->GetDeviceId().GetId()) + " skips " + SideName(channel.type) +
                       " channel " + std::to_string(channel.index) + ": the device has " +
                       std::to_string(channelCount) + " channels");
        }
    }
    // Settings that leave every side off offer no rate and cannot capture: refused before anything changes.
    DeviceSettings trial = *settings;
    (void)SwitchChannels(trial, requested.enabledChannels);
    // Counted on the copy after refusals, so it reflects what would really be on: an empty channel
    // list still passes when some side refuses to go off.
    if (trial.EnabledDigitalChannelCount() + trial.EnabledAnalogChannelCount() == 0) {
        throw TervanException("no channels selected");
    }

    // The option is chosen from the list the entry offered before the channels change.
    SetSampleRateOption(*settings, FindSampleRateOption(sampleRateOptions, requested.sampleRate));
    const std::string refused = SwitchChannels(*settings, requested.enabledChannels);
    // The list then follows the new channels, so that the next request is checked against what the state shows.
    ReselectSampleRateOption();
    // Thrown only after the options are recomputed, so the list matches the sides that did switch.
    // The threshold and the LED of the same request are then not applied.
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
                // The first threshold option passes false and any later one true; the cast gives
                // null for other models, which skip this call.
                sixteen->SetLv33(found != options.begin());
            }
        }
        // A request without a threshold keeps the one selected, as one without an LED keeps the LED, rather than
        // clearing it: an empty threshold is no option the device offers, and the instrument would capture against
        // its power-on threshold while the state showed none. An explicit empty description is refused above.
    }
    if (requested.led) {
        SetLed(*requested.led);
    }
}

void DeviceEntry::ReselectSampleRateOption() {
    sampleRateOptions = GetSampleRateOptions(*settings);
    const SampleRateOption held = settings->GetSampleRateOption();
    // An option still in the list is kept as it is, bandwidth level included; only one that has
    // dropped out is replaced.
    if (sampleRateOptions.empty() ||
        std::find(sampleRateOptions.begin(), sampleRateOptions.end(), held) != sampleRateOptions.end()) {
        return;
    }
    // SameRates ignores the level, so this finds the same rates at another level. An option never
    // set matches nothing here and falls through to the nearest search, which then returns the
    // first entry.
    const auto same =
        std::find_if(sampleRateOptions.begin(), sampleRateOptions.end(),
                     [&](const SampleRateOption& option) { return held.IsSet() && SameRates(option, held); });
    const bool sameRates = same != sampleRateOptions.end();
    // The list is not empty: there is a nearest option.
    const SampleRateOption replacement = sameRates ? *same : *FindNearestSampleRateOption(sampleRateOptions, held);
    SetSampleRateOption(*settings, replacement);
    TERVAN_LOG("Device " + std::to_string(device->GetDeviceId().GetId()) +
               ": the new channels do not offer the sample rate " + Describe(held) + "; took " +
               (sameRates ? "the option with the same rates" : "the nearest option") + ", " + Describe(replacement));
}

// Switches one side, then rebuilds the options from the result. SwitchSide throws before changing
// anything when the side cannot take the change. Unlike ReselectSampleRateOption, this goes
// straight to the nearest option and logs nothing.
void DeviceEntry::EnableChannel(const TervanDeviceState::DeviceChannel& channel, bool enabled) {
    if (channel.index < 0 || static_cast<U32>(channel.index) >= settings->ChannelCount()) {
        throw TervanException("no channel " + std::to_string(channel.index));
    }
    const auto index = static_cast<U32>(channel.index);
    ChannelConfiguration& configuration = settings->ChannelConfigByIndex(index);
    SwitchSide(configuration, channel.type, enabled, index);
    try {
        // The member is assigned only once the call has returned, so a throw leaves the previous
        // list in place.
        sampleRateOptions = GetSampleRateOptions(*settings);
    } catch (const TervanException&) {
        // Settings that offer no rate (the last channel switched off) are not taken.
        SwitchSide(configuration, channel.type, !enabled, index);
        throw;
    }
    // An empty list yields no nearest option, and the selected one then stays.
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
        // Groups are joined in their given order, which matters because both searches prefer the
        // earlier of two equal matches.
        for (const auto& group : groups) {
            options.insert(options.end(), group.begin(), group.end());
        }
        break;
    }
    }
    return options;
}

// Must dispatch on the same interface type as GetSampleRateOptions, so that an option goes back to
// the interface it was listed by.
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
        // Exact comparison with a double is sound here: a 32-bit rate converts to double without
        // rounding, so a rate sent out by ToSampleRateSetting compares equal when it comes back. A
        // request for digital alone does not match an option that also has analog.
        const bool analogMatches = option.HasAnalogSampleRate() == requested.analog.has_value() &&
                                   (!requested.analog || option.AnalogPhysicalSampleRateHz() == *requested.analog);
        const bool digitalMatches = option.HasDigitalSampleRate() == requested.digital.has_value() &&
                                    (!requested.digital || option.DigitalSampleRateHz() == *requested.digital);
        if (analogMatches && digitalMatches) {
            // The request carries no bandwidth level, so among options with equal rates the first
            // in the list wins.
            return option;
        }
    }
    throw TervanException("Specified sample rates not available");
}

std::optional<SampleRateOption> FindNearestSampleRateOption(const std::vector<SampleRateOption>& options,
                                                            const SampleRateOption& current) {
    std::optional<SampleRateOption> nearest;
    uint64_t nearestDistance = std::numeric_limits<uint64_t>::max();
    // Rates are read only from an option that is set. Without one, both sides count as missing,
    // every option costs the same 8589934590, and the first is returned. Likewise a side that only
    // the current option lacks adds the same cost to each candidate and does not affect the
    // ranking.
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
        // The strict comparison keeps the earlier option on a tie.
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
        // This is the physical analog rate, the one FindSampleRateOption compares, not the
        // delivered rate that SameRates also checks.
        rate.analog = static_cast<double>(option.AnalogPhysicalSampleRateHz());
    }
    return rate;
}

} // namespace Tervan::Graph::Detail
