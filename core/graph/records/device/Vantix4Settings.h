#pragma once

namespace Tervan::Graph {

// The stream layout of the Vantix4: four digital channels and, unless it is disabled, one analog channel.
struct Vantix4Settings {
    // The digital rate, in samples per second.
    double mSampleRate = 0.0;
    // True when none of the device's analog channels is enabled.
    bool mAnalogDisabled = false;
};

} // namespace Tervan::Graph
