#pragma once

#include "graph/records/device/DeviceType.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "graph/records/device/Vantix16Settings.h"
#include "graph/records/device/Vantix8Settings.h"

#include <array>
#include <cstdint>

namespace Tervan::Graph {

// What a settings record makes of the raw stream: the channels it carries and the size of the unit the stream
// repeats, which the node reassembles whole before it splits a block. Only layouts that describe a device are made:
// everything else is refused with a std::runtime_error naming the fault, never a unit of 0 bytes or one past what a
// block can hold.
struct StreamLayout {
    // Bit c set: channel c is carried.
    using ChannelMask = uint16_t;

    // The layout of the record's device type, read from the alternative that type requires (std::bad_variant_access
    // for another; the Vantix's own alternative is not read, so it is not checked here). Refuses the unknown device
    // type ("DeviceType::Unknown is not valid") and whatever Vantix16TurnBytes and Vantix8CycleBytes refuse.
    static StreamLayout FromSettings(const DisaggregatorSettingsData& settings);

    // The channels whose flag is exactly 1.
    static ChannelMask EnabledChannels(const std::array<uint64_t, 16>& flags);

    // Two bytes per enabled channel; no enabled channel is refused ("Vantix16 settings enable no channel").
    static uint32_t Vantix16TurnBytes(const Vantix16Settings& settings);

    // The full cycle in bytes. Refuses word and group sizes other than 2 and 6 or 4 and 12 ("Vantix8 settings need
    // digital words of 2 bytes with analog groups of 6, or 4 with 12"), a cycle of 0 bytes ("Vantix8 settings describe
    // an empty full cycle") and one beyond 2^31 - 1 bytes ("Vantix8 full cycle size is too large").
    static uint32_t Vantix8CycleBytes(const Vantix8Settings& settings);

    DeviceType mDeviceType = DeviceType::Unknown;
    ChannelMask mDigitalChannels = 0;
    ChannelMask mAnalogChannels = 0;
    // Between 1 and 2^31 - 1.
    uint32_t mUnitBytes = 0;
};

} // namespace Tervan::Graph
