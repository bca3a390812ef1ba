#pragma once

#include "disaggregator_node/demux/ChannelVectors.h"
#include "disaggregator_node/demux/StreamLayout.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace Tervan::Graph {

// Splits a block of whole units of the raw stream by the record's device type; refuses the unknown type
// ("DeviceType::Unknown is not valid").
void Demultiplex(const DisaggregatorSettingsData& settings, std::span<const uint8_t> bytes, ChannelVectors& vectors);

// What one unit of a capture's raw stream carries of each output: the samples and the rate of each digital and analog
// channel (0 samples for a channel the layout does not carry). The arithmetic behind where a capture's streams end,
// for a stream taken up in its middle and for the capture's length.
struct UnitSamples {
    struct Output {
        int64_t mSamples = 0;
        double mRate = 0.0;
    };
    std::array<Output, DisaggregatorSettingsData::kChannelCount> mDigital{};
    std::array<Output, DisaggregatorSettingsData::kChannelCount> mAnalog{};
    uint32_t mUnitBytes = 0;

    // Refuses what StreamLayout::FromSettings refuses.
    static UnitSamples Of(const DisaggregatorSettingsData& settings);

    // The longest of the streams that `units` whole units carry, by their time; none when no output has samples at a
    // rate that places them.
    std::optional<CaptureExtent> Longest(uint64_t units) const;
};

} // namespace Tervan::Graph
