#pragma once

#include <array>
#include <cstdint>

namespace Tervan::Graph {

// The stream layout shared by the Vantix8, VantixPro8 and VantixPro16. The stream repeats one full cycle, which holds
// mDigitalWordsPerCycle words of mDigitalWordBytes bytes for each enabled digital channel, then
// mAnalogGroupsPerCycle packed groups of mAnalogGroupBytes bytes for each enabled analog channel.
struct Vantix8Settings {
    // Channels whose flag is exactly 1.
    uint32_t GetEnabledDigitalChannelCount() const;
    uint32_t GetEnabledAnalogChannelCount() const;
    // The size of one full cycle in bytes. Throws std::overflow_error when it does not fit 64 bits.
    uint64_t GetFullCycleBytes() const;

    // Samples per second.
    double mDigitalSampleRate = 0.0;
    double mAnalogSampleRate = 0.0;
    uint32_t mDigitalWordsPerCycle = 0;
    // 2 for the Vantix8, 4 for the Pro models.
    uint32_t mDigitalWordBytes = 0;
    uint32_t mAnalogGroupsPerCycle = 0;
    // 6 for the Vantix8, 12 for the Pro models.
    uint32_t mAnalogGroupBytes = 0;
    // Element i: 1 when channel i is enabled, 0 when not.
    std::array<uint64_t, 16> mDigitalChannelEnabled{};
    std::array<uint64_t, 16> mAnalogChannelEnabled{};
};

} // namespace Tervan::Graph
