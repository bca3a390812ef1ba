#pragma once

#include "graph/engine/MinimalKernel.h"

namespace Tervan::Graph {

// Kernel of the analog calibration filter node: not built yet, so it does nothing (see MinimalKernel).
class AnalogCalibrationFilter : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalogCalibrationFilter();
};

} // namespace Tervan::Graph
