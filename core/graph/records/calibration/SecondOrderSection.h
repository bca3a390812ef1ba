#pragma once

namespace Tervan::Graph {

// One second-order section of a direct form I IIR filter: three feed-forward and two feedback coefficients. The
// leading feedback coefficient a0 is not stored.
struct SecondOrderSection {
    double mB0 = 0.0;
    double mB1 = 0.0;
    double mB2 = 0.0;
    double mA1 = 0.0;
    double mA2 = 0.0;

    // Every coefficient equal with ==, so a NaN never compares equal.
    bool operator==(const SecondOrderSection& other) const = default;
};

} // namespace Tervan::Graph
