#pragma once

#include "graph/records/calibration/Calibration.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

#include <string>

// The JSON form of a Calibration, shared by CalibrationData's converter and the analog calibration filter's action
// and state:
//     {"deviceId", "fullScaleVoltageRanges": [{"minimumVoltage", "maximumVoltage"}, ...],
//      "calibrationSets": {"<rate as %f>": [{"df1SosCoefficients": [{"b0", "b1", "b2", "a1", "a2"} x 5],
//                                            "groupDelay", "impulseLength"}, ...], ...},
//      "hittiteAdcGainRegisterValue"}
// The sets are keyed by the sample rate printed with six digits after the decimal point, in ascending rate order;
// "hittiteAdcGainRegisterValue" is written only when present.

namespace Tervan::Graph {

// The rate as a "calibrationSets" key writes it, as printf's "%f" prints it: fixed notation, six digits after the
// decimal point.
std::string RateName(double rate);

// A new object built with `allocator`; texts are copied into it.
rapidjson::Value CalibrationDataToJson(const Calibration& calibration, JsonAllocator& allocator);

// Reads into `out` (normally a default Calibration) in this order, stopping at the first failure:
// - "deviceId": a string ("json value is not a string").
// - "fullScaleVoltageRanges": an array ("json value is not an array") of objects whose voltages are numbers, 0 when
//   absent ("json value is not a double" for another kind).
// - "calibrationSets", optional: each member name is converted to the rate with std::stod rules (leading white space
//   skipped, trailing characters ignored; no leading number throws std::invalid_argument "stod", a number beyond
//   the range of a double std::out_of_range "stod", and NaN, which has no place among ordered keys, is refused as
//   std::invalid_argument "stod"). Its value is an array ("json value is not an array") of set objects, each with
//   "df1SosCoefficients" an array ("json value is not an array") of exactly five sections ("json array does not
//   have the correct length") whose "/b0", "/b1", "/b2", "/a1", "/a2" are numbers ("json value is not a double",
//   also for a section that is not an object), and "groupDelay" and "impulseLength" signed 64-bit integers, 0 when
//   absent ("json value is not an int64_t" for another kind). A later member with the same rate replaces the list.
// - "hittiteAdcGainRegisterValue", optional: a signed 32-bit integer ("json value is not an int16_t") of which the
//   low 16 bits are stored, making the member present; absent, the member stays as it was.
// "calibrationSets", a range or a set that is not an object throws RapidjsonException "json schema invalid", as does
// a `json` that is not an object.
void CalibrationDataFromJson(Calibration& out, const rapidjson::Value& json);

} // namespace Tervan::Graph
