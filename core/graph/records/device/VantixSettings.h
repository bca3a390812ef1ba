#pragma once

namespace Tervan::Graph {

// The stream layout of the Vantix: eight digital channels at one rate.
struct VantixSettings {
    // Samples per second.
    double mSampleRate = 0.0;
};

} // namespace Tervan::Graph
