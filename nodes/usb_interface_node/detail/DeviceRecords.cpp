/*
 * Turns the settings of a device into two records: the state shown to clients and the description
 * the disaggregator uses to walk captured data. MakeConnectedDevice reads a whole entry and lists
 * both what the device can do and what is selected now. MakeDisaggregatorSettings needs the
 * settings alone and fills a model-specific part plus a sampling configuration per channel. Both
 * translate the model through ConvertDeviceType and the rates through ToSampleRateSetting, and
 * neither changes its input.
 */
#include "usb_interface_node/detail/DeviceRecords.h"

#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/TervanException.h"
#include "vantix_interface/settings/ChannelConfiguration.h"
#include "vantix_interface/settings/DeviceHelpers.h"

#include <algorithm>

namespace Tervan::Graph::Detail {

namespace {

using Capability = TervanDeviceState::ChannelCapability;
using ChannelType = TervanDeviceState::ChannelType;

Capability ConvertCapability(ChannelCapability capability) {
    switch (capability) {
    case ChannelCapability::AlwaysEnabled:
        return Capability::AlwaysEnabled;
    case ChannelCapability::HardwareDisabled:
        return Capability::HardwareDisabled;
    // Any capability other than the two above is shown as toggleable.
    default:
        return Capability::Toggleable;
    }
}

SamplingConfiguration Sampling(double rate) {
    SamplingConfiguration configuration;
    configuration.mSampleRate = rate;
    return configuration;
}

} // namespace

Graph::DeviceType ConvertDeviceType(::DeviceType type) {
    switch (type) {
    case ::DeviceType::Vantix:
        return Graph::DeviceType::Vantix;
    case ::DeviceType::Vantix16:
        return Graph::DeviceType::Vantix16;
    case ::DeviceType::Vantix4:
        return Graph::DeviceType::Vantix4;
    case ::DeviceType::Vantix8:
        return Graph::DeviceType::Vantix8;
    case ::DeviceType::VantixPro8:
        return Graph::DeviceType::VantixPro8;
    case ::DeviceType::VantixPro16:
        return Graph::DeviceType::VantixPro16;
    // A new model needs a case here and also one in the switch of MakeDisaggregatorSettings, which
    // asserts in the same way.
    default:
        TERVAN_ASSERT_FAIL("Unknown device type");
    }
}

TervanDeviceState::ConnectedDevice MakeConnectedDevice(const DeviceEntry& entry, UsbDeviceId id) {
    // The entry must already hold settings and a device: both are dereferenced without a test.
    const DeviceSettings& settings = *entry.settings;
    const ::DeviceType model = settings.GetDeviceType();
    TervanDeviceState::ConnectedDevice device;
    device.deviceId = id;
    device.deviceType = ConvertDeviceType(model);
    device.name = DeviceSettings::GetFormalNameForDevice(model);

    auto& capabilities = device.capabilities;
    const bool hasAnalog = settings.HasAnalogChannels();
    for (U32 index = 0; index < settings.ChannelCount(); ++index) {
        const ChannelConfiguration& channel = settings.ChannelConfigByIndex(index);
        const auto number = static_cast<int32_t>(index);
        capabilities.channelCapabilities[{ChannelType::Digital, number}] =
            ConvertCapability(channel.GetDigitalCapability());
        // On a device without analog channels the map gets no analog keys at all, rather than keys
        // marked as disabled.
        if (hasAnalog) {
            capabilities.channelCapabilities[{ChannelType::Analog, number}] =
                ConvertCapability(channel.GetAnalogCapability());
        }
    }
    std::vector<SampleRateOption> options;
    try {
        // Recomputed from the settings instead of read from entry.sampleRateOptions, so the result
        // follows the channels as they are now.
        options = GetSampleRateOptions(settings);
    } catch (const TervanException&) {
        // Settings without a channel offer no rate.
    }
    // The converted rate has no bandwidth level, so options that differ only in level appear as
    // equal entries; the list keeps them all.
    for (const SampleRateOption& option : options) {
        capabilities.sampleRateOptions.push_back(ToSampleRateSetting(option));
    }
    if (settings.HasThresholdOptions()) {
        // Created only for devices with threshold options, so an unset value tells clients that
        // there is nothing to choose.
        capabilities.digitalThresholdOptions.emplace();
        for (const std::string& description : settings.GetThresholdOptions()) {
            capabilities.digitalThresholdOptions->push_back({description});
        }
    }
    // The same codes as in DeviceEntry::SetLed: 1 takes a single brightness, 2 takes RGB.
    switch (entry.device->GetLedType()) {
    case 1:
        capabilities.ledType = TervanDeviceState::LedType::Single;
        break;
    case 2:
        capabilities.ledType = TervanDeviceState::LedType::RGB;
        break;
    default:
        capabilities.ledType = TervanDeviceState::LedType::None;
        break;
    }
    capabilities.isPhysicalDevice = !settings.IsFakeDevice();

    auto& current = device.settings;
    // Ordered by channel, analog before digital: with both sides of channel 0 and digital 1
    // enabled, the list is analog 0, digital 0, digital 1.
    for (U32 index = 0; index < settings.ChannelCount(); ++index) {
        const ChannelConfiguration& channel = settings.ChannelConfigByIndex(index);
        const auto number = static_cast<int32_t>(index);
        if (channel.IsAnalogEnabled()) {
            current.enabledChannels.push_back({ChannelType::Analog, number});
        }
        if (channel.IsDigitalEnabled()) {
            current.enabledChannels.push_back({ChannelType::Digital, number});
        }
    }
    current.sampleRate = ToSampleRateSetting(settings.GetSampleRateOption());
    if (settings.HasThresholdOptions()) {
        current.digitalThreshold = TervanDeviceState::DigitalThresholdOption{settings.GetThresholdOption()};
    }
    // Stays unset until SetLed has recorded a setting of the device's own kind.
    current.led = entry.led;
    return device;
}

std::shared_ptr<DisaggregatorSettingsData> MakeDisaggregatorSettings(const DeviceSettings& settings) {
    auto record = std::make_shared<DisaggregatorSettingsData>();
    record->mDeviceType = ConvertDeviceType(settings.GetDeviceType());
    const SampleRateOption option = settings.GetSampleRateOption();
    const TervanDeviceState::SampleRateSetting rates = ToSampleRateSetting(option);
    // A side the selected option lacks gets the rate 0.0 in the record.
    const double digitalRate = rates.digital.value_or(0.0);
    const double analogRate = rates.analog.value_or(0.0);
    const U32 channelCount = settings.ChannelCount();
    const auto digitalEnabled = [&](U32 index) {
        // The bound is needed because loops below run to a fixed 16 even when the device has fewer
        // channels; an index past the end reads as off instead of reaching ChannelConfigByIndex.
        return index < channelCount && settings.ChannelConfigByIndex(index).IsDigitalEnabled();
    };
    const auto analogEnabled = [&](U32 index) {
        return index < channelCount && settings.ChannelConfigByIndex(index).IsAnalogEnabled();
    };

    switch (record->mDeviceType) {
    case Graph::DeviceType::Vantix:
        record->mModelSettings = VantixSettings{digitalRate};
        // All eight channels get the rate, whether enabled or not.
        for (U32 index = 0; index < 8; ++index) {
            record->mDigitalSamplingConfigurations[index] = Sampling(digitalRate);
        }
        break;
    case Graph::DeviceType::Vantix16: {
        Vantix16Settings model{digitalRate, {}};
        for (U32 index = 0; index < 16; ++index) {
            // Enabled channels are told apart by this flag alone; the sampling configuration is
            // filled for all sixteen.
            model.mChannelEnabled[index] = digitalEnabled(index) ? 1 : 0;
            record->mDigitalSamplingConfigurations[index] = Sampling(digitalRate);
        }
        record->mModelSettings = model;
        break;
    }
    case Graph::DeviceType::Vantix4: {
        bool anyAnalog = false;
        for (U32 index = 0; index < channelCount; ++index) {
            anyAnalog = anyAnalog || analogEnabled(index);
        }
        record->mModelSettings = Vantix4Settings{digitalRate, !anyAnalog};
        for (U32 index = 0; index < 4; ++index) {
            record->mDigitalSamplingConfigurations[index] = Sampling(digitalRate);
        }
        // Analog on any channel fills entry 0 alone; the other analog entries are left as they
        // were created.
        if (anyAnalog) {
            record->mAnalogSamplingConfigurations[0] = Sampling(analogRate);
        }
        break;
    }
    case Graph::DeviceType::Vantix8:
    case Graph::DeviceType::VantixPro8:
    case Graph::DeviceType::VantixPro16: {
        const bool professional = record->mDeviceType != Graph::DeviceType::Vantix8;
        Vantix8Settings model;
        model.mDigitalSampleRate = digitalRate;
        model.mAnalogSampleRate = analogRate;
        // Must agree with the 32 or 16 passed to DeviceCalculateMixRate below, which is eight
        // times this value: 4 gives 32, 2 gives 16.
        model.mDigitalWordBytes = professional ? 4 : 2;
        model.mAnalogGroupBytes = professional ? 12 : 6;
        U32 digitalCount = 0;
        U32 analogCount = 0;
        // Unlike the models above, only enabled sides get a sampling configuration. With eight
        // channels, indexes 8 to 15 read as off and keep their defaults.
        for (U32 index = 0; index < 16; ++index) {
            if (digitalEnabled(index)) {
                model.mDigitalChannelEnabled[index] = 1;
                record->mDigitalSamplingConfigurations[index] = Sampling(digitalRate);
                ++digitalCount;
            }
            if (analogEnabled(index)) {
                model.mAnalogChannelEnabled[index] = 1;
                record->mAnalogSamplingConfigurations[index] = Sampling(analogRate);
                ++analogCount;
            }
        }
        // Refused before the mix is calculated, which would otherwise be asked for a cycle with no
        // channels in it.
        if (digitalCount == 0 && analogCount == 0) {
            throw TervanException("No channel is enabled");
        }
        // The per-channel figures of a cycle, not the summed ones: the disaggregator walks one cycle by them.
        U32 digitalWords = 0;
        U32 analogWords = 0;
        // The rates are read from the option only where that side exists, with 0 passed otherwise.
        // The last two arguments receive the per-cycle figures directly in the model; digitalWords
        // and analogWords are received but not used further.
        DeviceCalculateMixRate(digitalCount, analogCount, rates.digital ? option.DigitalSampleRateHz() : 0,
                               rates.analog ? option.AnalogPhysicalSampleRateHz() : 0, professional ? 32 : 16, 12,
                               digitalWords, analogWords, model.mDigitalWordsPerCycle, model.mAnalogGroupsPerCycle);
        // The model is copied into the record here, so every field, the per-cycle figures
        // included, must be set before this line.
        record->mModelSettings = model;
        break;
    }
    default:
        TERVAN_ASSERT_FAIL("Unknown device type");
    }
    return record;
}

} // namespace Tervan::Graph::Detail
