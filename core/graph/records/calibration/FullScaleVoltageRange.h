#pragma once

namespace Tervan::Graph {

// One full-scale input range of a capture device.
struct FullScaleVoltageRange {
    double mMinimumVoltage = 0.0;
    double mMaximumVoltage = 0.0;

    // Both voltages equal with ==, so a NaN never compares equal.
    bool operator==(const FullScaleVoltageRange& other) const = default;
};

} // namespace Tervan::Graph
