/*
 * Sends a block of raw stream to the demultiplexer of the record's device type, and works out how
 * much signal time a number of stream units covers. UnitSamples::Of measures instead of
 * calculating: it runs Demultiplex over one unit and counts what comes out, so its counts follow
 * the demultiplexers themselves. Longest scales those counts by the number of units and picks the
 * output that lasts longest.
 */
#include "disaggregator_node/demux/StreamExtent.h"

#include "disaggregator_node/demux/Demultiplexers.h"

#include <stdexcept>
#include <vector>

namespace Tervan::Graph {

void Demultiplex(const DisaggregatorSettingsData& settings, std::span<const uint8_t> bytes, ChannelVectors& vectors) {
    const auto& format = settings.mModelSettings;
    switch (settings.mDeviceType) {
        case DeviceType::Vantix:
            DemultiplexVantix(bytes, std::get<VantixSettings>(format), vectors);
            return;
        case DeviceType::Vantix16:
            DemultiplexVantix16(bytes, std::get<Vantix16Settings>(format), vectors);
            return;
        case DeviceType::Vantix4:
            DemultiplexVantix4(bytes, std::get<Vantix4Settings>(format), vectors);
            return;
        case DeviceType::Vantix8:
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
            DemultiplexVantix8(bytes, std::get<Vantix8Settings>(format), vectors);
            return;
        case DeviceType::Unknown:
            break;
    }
    throw std::runtime_error("DeviceType::Unknown is not valid");
}

UnitSamples UnitSamples::Of(const DisaggregatorSettingsData& settings) {
    const StreamLayout layout = StreamLayout::FromSettings(settings);
    UnitSamples unit;
    unit.mUnitBytes = layout.mUnitBytes;
    // What one unit of zeros splits into.
    const std::vector<uint8_t> zeros(layout.mUnitBytes, 0);
    ChannelVectors vectors;
    Demultiplex(settings, zeros, vectors);
    for (size_t channel = 0; channel < DisaggregatorSettingsData::kChannelCount; ++channel) {
        if (vectors.mDigital[channel]) {
            // A digital byte packs 8 sample times: a Vantix unit of 8 bytes leaves 1 byte, so 8
            // samples, per channel.
            unit.mDigital[channel] = {static_cast<int64_t>(vectors.mDigital[channel]->size()) * 8,
                                      settings.mDigitalSamplingConfigurations[channel].mSampleRate};
        }
        if (vectors.mAnalog[channel]) {
            unit.mAnalog[channel] = {static_cast<int64_t>(vectors.mAnalog[channel]->size()),
                                     settings.mAnalogSamplingConfigurations[channel].mSampleRate};
        }
    }
    return unit;
}

std::optional<CaptureExtent> UnitSamples::Longest(uint64_t units) const {
    std::optional<CaptureExtent> longest;
    for (const auto* outputs : {&mDigital, &mAnalog}) {
        for (const Output& output : *outputs) {
            // The negated comparison also skips a NaN rate, which `mRate <= 0.0` would let through
            // to the division.
            if (output.mSamples == 0 || !(output.mRate > 0.0)) {
                continue;
            }
            const CaptureExtent extent{output.mRate, output.mSamples * static_cast<int64_t>(units)};
            // Times are compared, not counts: 4 samples at 1e5 outlast 8 at 1e6. On a tie the
            // first found stays, digital before analog.
            if (!longest || static_cast<double>(extent.mSamples) / extent.mSampleRate >
                                static_cast<double>(longest->mSamples) / longest->mSampleRate) {
                longest = extent;
            }
        }
    }
    return longest;
}

} // namespace Tervan::Graph
