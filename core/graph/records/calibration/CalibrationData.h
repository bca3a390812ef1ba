#pragma once

#include "graph/records/calibration/Calibration.h"
#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <cstddef>

namespace Tervan::Graph {

// A record holding the analog calibration of one capture device. No node sends it through a pipe; its JSON form is
// the one the analog calibration filter's action and state use for their calibration.
class CalibrationData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    CalibrationData();

    // The size of the record itself; the ranges and sets are not counted.
    size_t GetMemoryBytes() const override;

    Calibration mCalibration;
};

} // namespace Tervan::Graph
