#pragma once

namespace Tervan {

// A measured value with its tolerance, both in the same unit; a tolerance of 0 means exact.
struct ToleranceValue {
    double mValue = 0.0;
    double mPlusOrMinus = 0.0;
};

} // namespace Tervan
