/*
 * Filters a model's rate tables down to the options the current channels and USB speed allow, and
 * accepts a choice only from that result. The device type fixes which of three schemes applies,
 * and the other two refuse. Each selecting method rebuilds its list before comparing, so a change
 * of channels or speed counts at once. A selection made earlier stays stored through such changes,
 * and GetCaptureBitRate works it out against the channels as they are when it is called.
 */
#include "vantix_interface/settings/DeviceSettings.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/settings/DeviceSettingsException.h"

#include <algorithm>
#include <array>
#include <functional>

namespace {

// The bandwidth budgets of the advanced builder, in tenths of the interface maximum, fastest first.
constexpr std::array<U64, 5> kBandwidthLevelTenths{10, 8, 6, 4, 2};

// Every analog sample the models take is 12 bits wide.
constexpr U32 kAdcBits = 12;

// Digital words and analog words of one mixed cycle must each fit the device's 8-bit cycle counters.
constexpr U32 kMaximumWordsPerCycle = 255;

// Compares with SampleRateOption's operator==, so the bandwidth level has to match as well as the
// rates, while the downsampled flag plays no part.
bool Contains(const std::vector<SampleRateOption>& options, const SampleRateOption& option) {
    return std::find(options.begin(), options.end(), option) != options.end();
}

} // namespace

// Until SetUsbSpeed is called the speed is 0, and the digital-only and advanced builders work with
// 6,000,000 bits per second.
DeviceSettings::DeviceSettings(DeviceType deviceType, DeviceId deviceId, bool isFakeDevice)
    : deviceType(deviceType),
      deviceId(deviceId),
      formalName(GetFormalNameForDevice(deviceType)),
      isFakeDevice(isFakeDevice) {}

std::string DeviceSettings::GetFormalNameForDevice(DeviceType deviceType) {
    switch (deviceType) {
        case DeviceType::Vantix:
            return "Vantix";
        case DeviceType::Vantix16:
            return "Vantix16";
        case DeviceType::VantixStart:
            return "Vantix Start";
        case DeviceType::Vantix4:
            return "Vantix 4";
        case DeviceType::Vantix8:
            return "Vantix 8";
        case DeviceType::VantixPro8:
            return "Vantix Pro 8";
        case DeviceType::VantixPro16:
            return "Vantix Pro 16";
        default:
            TERVAN_ASSERT_FAIL("unknown device type");
    }
}

void DeviceSettings::SetName(const char* text) {
    name = text != nullptr ? text : "";
}

void DeviceSettings::AddChannel(ChannelKind kind,
                                ChannelCapability digitalCapability,
                                ChannelCapability analogCapability,
                                float minimumVoltage,
                                float maximumVoltage) {
    // The new channel's number is the old channel count. Growing the vector may move its elements,
    // so references from ChannelConfigByIndex must not be kept across this call.
    channels.emplace_back(kind, digitalCapability, analogCapability, minimumVoltage, maximumVoltage);
}

ChannelConfiguration& DeviceSettings::ChannelConfigByIndex(U32 index) {
    if (index >= channels.size()) {
        throw DeviceSettingsException("index out of range");
    }
    return channels[index];
}

const ChannelConfiguration& DeviceSettings::ChannelConfigByIndex(U32 index) const {
    if (index >= channels.size()) {
        throw DeviceSettingsException("index out of range");
    }
    return channels[index];
}

bool DeviceSettings::HasAnalogChannels() const {
    return std::any_of(channels.begin(), channels.end(), [](const auto& channel) { return channel.HasAnalog(); });
}

U32 DeviceSettings::EnabledDigitalChannelCount() const {
    U32 count = 0;
    for (const ChannelConfiguration& channel : channels) {
        // The next test counts whatever is not toggleable, so absent and hardware-disabled sides
        // have to drop out here first.
        if (!channel.HasDigital() || channel.IsDigitalHardwareDisabled()) {
            continue;
        }
        if (!channel.IsDigitalToggleable() || channel.IsDigitalEnabled()) {
            ++count;
        }
    }
    return count;
}

U32 DeviceSettings::EnabledAnalogChannelCount() const {
    U32 count = 0;
    for (const ChannelConfiguration& channel : channels) {
        if (!channel.HasAnalog() || channel.IsAnalogHardwareDisabled()) {
            continue;
        }
        if (!channel.IsAnalogToggleable() || channel.IsAnalogEnabled()) {
            ++count;
        }
    }
    return count;
}

void DeviceSettings::SetDigitalSampleRates(std::vector<U32> rates) {
    std::sort(rates.begin(), rates.end(), std::greater<>());
    digitalSampleRates = std::move(rates);
}

// Takes the options in the order given, without sorting. The sample width goes into the same field
// the advanced tables use, and GetCaptureBitRate reads it.
void DeviceSettings::SetAnalogBasicPerformanceOptions(std::vector<SampleRateOption> options, U32 bitsPerAnalogSample) {
    basicOptions = std::move(options);
    analogBitsPerSample = bitsPerAnalogSample;
}

void DeviceSettings::SetAnalogAdvancedSampleRates(std::vector<std::pair<U32, U32>> ratePairs,
                                                  std::vector<U32> digitalRates,
                                                  U32 bitsPerAnalogSample) {
    // The mixed builder depends on this order: it stops at the first digital rate that fits and
    // takes it for the fastest.
    std::sort(digitalRates.begin(), digitalRates.end(), std::greater<>());
    // Only the delivered rate is compared and std::sort is not stable, so pairs with equal
    // delivered rates may come out in either order.
    std::sort(ratePairs.begin(), ratePairs.end(),
              [](const auto& left, const auto& right) { return left.second > right.second; });
    advancedDigitalSampleRates = std::move(digitalRates);
    analogRatePairs = std::move(ratePairs);
    analogBitsPerSample = bitsPerAnalogSample;
}

U64 DeviceSettings::GetCaptureBitRate() const {
    const U64 digitalCount = EnabledDigitalChannelCount();
    const U64 analogCount = EnabledAnalogChannelCount();
    U64 bitRate = 0;
    // The rate getter throws for an unset option or a missing rate; asking first lets such a side
    // add 0 instead.
    if (digitalCount > 0 && selectedOption.HasDigitalSampleRate()) {
        bitRate += digitalCount * selectedOption.DigitalSampleRateHz();
    }
    if (analogCount > 0 && selectedOption.HasAnalogSampleRate()) {
        // A downsampled option costs the link its ADC rate, since the reduction happens on the
        // host: 1,250,000 Hz delivered as 125,000 Hz counts as 1,250,000.
        const U64 analogRate = selectedOption.IsAnalogDownsampled() ? selectedOption.AnalogPhysicalSampleRateHz()
                                                                    : selectedOption.AnalogSampleRateHz();
        bitRate += analogCount * analogRate * analogBitsPerSample;
    }
    return bitRate;
}

PerformanceInterfaceType DeviceSettings::GetPerformanceInterfaceType() const {
    // Type 8 has no model of its own but the basic analog interface.
    constexpr int32_t kBasicAnalogTypeWithoutModel = 8;
    // Handled before the switch, whose default asserts and whose cases know no type 8.
    if (static_cast<int32_t>(deviceType) == kBasicAnalogTypeWithoutModel) {
        return PerformanceInterfaceType::AnalogBasic;
    }
    switch (deviceType) {
        case DeviceType::Vantix:
        case DeviceType::Vantix16:
            return PerformanceInterfaceType::DigitalOnly;
        case DeviceType::VantixStart:
        case DeviceType::Vantix4:
            return PerformanceInterfaceType::AnalogBasic;
        case DeviceType::Vantix8:
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
            return PerformanceInterfaceType::AnalogAdvanced;
        default:
            TERVAN_ASSERT(false);
    }
}

U64 DeviceSettings::GetInterfaceMaximumBitRate() const {
    switch (usbSpeed) {
        case 0:
            return 6'000'000;
        case 1:
            return 300'000'000;
        case 2:
            return 3'000'000'000;
        default:
            TERVAN_ASSERT(false);
    }
}

void DeviceSettings::RequireInterfaceType(PerformanceInterfaceType type) const {
    if (GetPerformanceInterfaceType() != type) {
        throw DeviceSettingsException("invalid performance interface type");
    }
}

U32 DeviceSettings::AdvancedWordBits() const {
    // 12-bit samples fill either size without waste: 4 samples make 48 bits, three 16-bit words,
    // and 8 samples make 96 bits, three 32-bit words.
    return deviceType == DeviceType::Vantix8 ? 16 : 32;
}

void DeviceSettings::GetDigitalOnlyPerforamnceOptions(std::vector<SampleRateOption>& out) const {
    RequireInterfaceType(PerformanceInterfaceType::DigitalOnly);
    out.clear();
    const U64 maximumBitRate = GetInterfaceMaximumBitRate();
    const U64 digitalCount = EnabledDigitalChannelCount();
    for (const U32 rate : digitalSampleRates) {
        // The count is 64 bits wide, so the product does not wrap at 32 bits: 16 channels at 500
        // MHz need 8,000,000,000.
        if (maximumBitRate >= digitalCount * rate) {
            out.emplace_back(rate);
        }
    }
}

void DeviceSettings::GetAnalogBasicPerformanceOptions(std::vector<SampleRateOption>& out) const {
    RequireInterfaceType(PerformanceInterfaceType::AnalogBasic);
    out.clear();
    // The 4-channel model cannot stream over a full-speed link at all.
    if (deviceType == DeviceType::Vantix4 && usbSpeed == 0) {
        return;
    }
    out = basicOptions;
}

void DeviceSettings::GetAnalogAdvancedPerformanceOptions(std::vector<std::vector<SampleRateOption>>& out) const {
    RequireInterfaceType(PerformanceInterfaceType::AnalogAdvanced);
    out.clear();
    const U64 maximumBitRate = GetInterfaceMaximumBitRate();
    const U64 digitalCount = EnabledDigitalChannelCount();
    const U64 analogCount = EnabledAnalogChannelCount();
    const U64 bitsPerSample = analogBitsPerSample;

    // Without analog channels there is nothing to mix, and one list filtered by bit rate is
    // enough. Eight channels at 100 MHz need 800,000,000 bits per second and drop out over high
    // speed.
    if (analogCount == 0) {
        if (digitalCount == 0) {
            throw DeviceSettingsException("no channels selected");
        }
        std::vector<SampleRateOption>& options = out.emplace_back();
        for (const U32 rate : advancedDigitalSampleRates) {
            if (maximumBitRate >= digitalCount * rate) {
                options.emplace_back(rate);
            }
        }
        return;
    }

    if (digitalCount == 0) {
        std::vector<SampleRateOption>& options = out.emplace_back();
        for (const auto& [physicalRate, deliveredRate] : analogRatePairs) {
            // The link carries the physical rate, so pairs that share it pass or fail together
            // whatever they deliver.
            if (maximumBitRate >= analogCount * bitsPerSample * physicalRate) {
                options.emplace_back(0, false, physicalRate, true, 0, physicalRate != deliveredRate, deliveredRate);
            }
        }
        return;
    }

    const U32 wordBits = AdvancedWordBits();
    // Each level gets its list even when nothing fits, so a list's index is its level. Over high
    // speed the budgets are 300, 240, 180, 120 and 60 million bits per second.
    for (U32 level = 0; level < kBandwidthLevelTenths.size(); ++level) {
        const U64 budget = maximumBitRate * kBandwidthLevelTenths[level] / 10;
        std::vector<SampleRateOption>& options = out.emplace_back();
        for (const auto& [physicalRate, deliveredRate] : analogRatePairs) {
            // The fastest digital rate that fits this level beside the pair.
            for (const U32 digitalRate : advancedDigitalSampleRates) {
                U32 digitalWordsPerCycle = 0;
                U32 analogWordsPerCycle = 0;
                U32 digitalWordsPerChannel = 0;
                U32 analogGroupsPerChannel = 0;
                DeviceCalculateMixRate(static_cast<U32>(digitalCount), static_cast<U32>(analogCount), digitalRate,
                                       physicalRate, wordBits, kAdcBits, digitalWordsPerCycle, analogWordsPerCycle,
                                       digitalWordsPerChannel, analogGroupsPerChannel);
                const U64 bandwidth = bitsPerSample * analogCount * physicalRate + U64{digitalRate} * digitalCount;
                // Take 8 digital channels at 10 MHz and 8 analog ones at 1.25 MHz with 16-bit
                // words. Per channel, 625,000 words and 312,500 groups a second reduce to 2 words
                // and 1 group of 3 words, so a cycle has 16 digital and 24 analog words. The
                // bandwidth is 120,000,000 + 80,000,000 = 200,000,000, which over high speed fits
                // levels 0 and 1 but not the 180,000,000 of level 2.
                if (digitalWordsPerCycle <= kMaximumWordsPerCycle && analogWordsPerCycle <= kMaximumWordsPerCycle &&
                    budget >= bandwidth) {
                    options.emplace_back(digitalRate, true, physicalRate, true, level, physicalRate != deliveredRate,
                                         deliveredRate);
                    // The rates descend, so the first fit is the fastest, and slower ones are not
                    // offered for this pair at this level. A pair that no digital rate fits adds
                    // nothing.
                    break;
                }
            }
        }
    }
}

// The list is built afresh, so a rate that fitted 8 channels may be refused once 16 are on. The
// throw comes before the assignment, which keeps the previous selection.
void DeviceSettings::SetDigitalOnlyPerformanceOption(const SampleRateOption& option) {
    std::vector<SampleRateOption> options;
    GetDigitalOnlyPerforamnceOptions(options);
    if (!Contains(options, option)) {
        throw DeviceSettingsException("attempted to set invalid sample rate");
    }
    selectedOption = option;
}

void DeviceSettings::SetAnalogBasicPerformanceOption(const SampleRateOption& option) {
    std::vector<SampleRateOption> options;
    GetAnalogBasicPerformanceOptions(options);
    if (!Contains(options, option)) {
        throw DeviceSettingsException("attempted to set invalid sample rate");
    }
    selectedOption = option;
}

// An option must name the level it was found under: the same rates offered at levels 0 and 1 are
// two different options, because equality includes the level.
void DeviceSettings::SetAnalogAdvancedPerformanceOption(const SampleRateOption& option) {
    std::vector<std::vector<SampleRateOption>> levels;
    GetAnalogAdvancedPerformanceOptions(levels);
    const bool offered =
        std::any_of(levels.begin(), levels.end(), [&](const auto& options) { return Contains(options, option); });
    if (!offered) {
        throw DeviceSettingsException("invalid sample rate option");
    }
    selectedOption = option;
}
