/*
 * Hands the record's type id to the Data base and reports a memory figure that does not grow with
 * the calibration held.
 */
#include "graph/records/calibration/CalibrationData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(CalibrationData, "Tervan::Graph::CalibrationData")

CalibrationData::CalibrationData() : Data(TypeId()) {}

size_t CalibrationData::GetMemoryBytes() const {
    return sizeof(CalibrationData);
}

} // namespace Tervan::Graph
