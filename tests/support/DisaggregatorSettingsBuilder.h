#pragma once

// Disaggregator settings records for the suites of the capture path, filled as the capture interface node fills them:
// the model's stream layout, the enable flags of the chosen channels and, for each of those, the sampling
// configuration {rate, zero time}. The mixed layout takes its cycle numbers (words and groups per channel) as given.

#include "graph/records/device/DeviceType.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace TestSupport {

using Tervan::Graph::DeviceType;
using Tervan::Graph::DisaggregatorSettingsData;

// The cycle of a Vantix8-family stream: turns of each side per cycle and the channels on each side.
struct MixedCycle {
    uint32_t mWordsPerChannel = 1;
    uint32_t mGroupsPerChannel = 0;
    std::vector<uint32_t> mDigitalChannels;
    std::vector<uint32_t> mAnalogChannels;
};

inline Tervan::SamplingConfiguration Sampling(double rate, Tervan::GraphTime zero = {}) {
    Tervan::SamplingConfiguration configuration;
    configuration.mSampleRate = rate;
    configuration.mSampleZeroTime = zero;
    return configuration;
}

inline std::shared_ptr<DisaggregatorSettingsData> VantixSettingsRecord(double rate, Tervan::GraphTime zero = {}) {
    auto record = std::make_shared<DisaggregatorSettingsData>();
    record->mDeviceType = DeviceType::Vantix;
    record->mModelSettings = Tervan::Graph::VantixSettings{rate};
    for (uint32_t channel = 0; channel < 8; ++channel) {
        record->mDigitalSamplingConfigurations[channel] = Sampling(rate, zero);
    }
    return record;
}

inline std::shared_ptr<DisaggregatorSettingsData> Vantix16SettingsRecord(double rate,
                                                                         const std::vector<uint32_t>& channels,
                                                                         Tervan::GraphTime zero = {}) {
    auto record = std::make_shared<DisaggregatorSettingsData>();
    record->mDeviceType = DeviceType::Vantix16;
    Tervan::Graph::Vantix16Settings format;
    format.mSampleRate = rate;
    for (const uint32_t channel : channels) {
        format.mChannelEnabled[channel] = 1;
        record->mDigitalSamplingConfigurations[channel] = Sampling(rate, zero);
    }
    record->mModelSettings = format;
    return record;
}

// An analog rate of 0 leaves the analog channel off.
inline std::shared_ptr<DisaggregatorSettingsData> Vantix4SettingsRecord(double rate,
                                                                        double analogRate,
                                                                        Tervan::GraphTime zero = {}) {
    auto record = std::make_shared<DisaggregatorSettingsData>();
    record->mDeviceType = DeviceType::Vantix4;
    record->mModelSettings = Tervan::Graph::Vantix4Settings{rate, analogRate == 0.0};
    for (uint32_t channel = 0; channel < 4; ++channel) {
        record->mDigitalSamplingConfigurations[channel] = Sampling(rate, zero);
    }
    if (analogRate != 0.0) {
        record->mAnalogSamplingConfigurations[0] = Sampling(analogRate, zero);
    }
    return record;
}

// `type` is Vantix8 (2-byte words, 6-byte groups), VantixPro8 or VantixPro16 (4-byte words, 12-byte groups).
inline std::shared_ptr<DisaggregatorSettingsData> MixedSettingsRecord(
    DeviceType type, double digitalRate, double analogRate, const MixedCycle& cycle, Tervan::GraphTime zero = {}) {
    auto record = std::make_shared<DisaggregatorSettingsData>();
    record->mDeviceType = type;
    Tervan::Graph::Vantix8Settings format;
    format.mDigitalSampleRate = digitalRate;
    format.mAnalogSampleRate = analogRate;
    const bool narrow = type == DeviceType::Vantix8;
    format.mDigitalWordBytes = narrow ? 2 : 4;
    format.mAnalogGroupBytes = narrow ? 6 : 12;
    format.mDigitalWordsPerCycle = cycle.mWordsPerChannel;
    format.mAnalogGroupsPerCycle = cycle.mGroupsPerChannel;
    for (const uint32_t channel : cycle.mDigitalChannels) {
        format.mDigitalChannelEnabled[channel] = 1;
        record->mDigitalSamplingConfigurations[channel] = Sampling(digitalRate, zero);
    }
    for (const uint32_t channel : cycle.mAnalogChannels) {
        format.mAnalogChannelEnabled[channel] = 1;
        record->mAnalogSamplingConfigurations[channel] = Sampling(analogRate, zero);
    }
    record->mModelSettings = format;
    return record;
}

} // namespace TestSupport
