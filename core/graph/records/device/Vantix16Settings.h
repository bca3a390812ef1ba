#pragma once

#include <array>
#include <cstdint>

namespace Tervan::Graph {

// The stream layout of the Vantix16: the enabled ones of sixteen digital channels, at one rate.
struct Vantix16Settings {
    // Samples per second.
    double mSampleRate = 0.0;
    // Element i: 1 when digital channel i is enabled, 0 when not.
    std::array<uint64_t, 16> mChannelEnabled{};
};

} // namespace Tervan::Graph
