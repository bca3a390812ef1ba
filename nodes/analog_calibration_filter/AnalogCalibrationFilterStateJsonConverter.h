#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts an AnalogCalibrationFilterState: "calibration" (the calibration data, or null), "channel" (an integer, or
// null), "samplingConfiguration", the node state members, then "type".
class AnalogCalibrationFilterStateJsonConverter : public JsonConverter {
public:
    AnalogCalibrationFilterStateJsonConverter();
    ~AnalogCalibrationFilterStateJsonConverter() override;

    // "type" missing or not a string throws "json value is not a string", another type id "unexpected type id".
    // "calibration" and "channel" missing or null leave the member empty; {} or [] give a default calibration or
    // channel 0; any other value is read by the calibration data reader or as a signed 64-bit integer ("json value is
    // not an int64_t"), whose errors pass through. The state base members fail as their readers report.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an AnalogCalibrationFilterState.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
