#pragma once

namespace Tervan::Graph {

// The multiplier and offset of an analog node's values.
struct ValueConfiguration {
    double mMultiplier = 0.0;
    double mOffset = 0.0;
};

} // namespace Tervan::Graph
