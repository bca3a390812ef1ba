#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts CalibrationData: {"type", "calibration"}, the calibration in the form of CalibrationDataToJson. "type" is
// neither read nor checked; the registry argument is not used.
class CalibrationDataJsonConverter : public JsonConverter {
public:
    CalibrationDataJsonConverter();
    ~CalibrationDataJsonConverter() override;

    // "calibration" is required: absent, or not an object, it throws RapidjsonException "json schema invalid" (as
    // does a value that is not an object); it is read by CalibrationDataFromJson into a default Calibration.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a CalibrationData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
