#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph::AnalogCalibrationFilterActions {

// Converts SetCalibration: {"type", "calibration"}. The "type" member is neither checked nor needed when reading: the
// registry has chosen this converter by it. The registry argument is not used.
class SetCalibrationJsonConverter : public JsonConverter {
public:
    SetCalibrationJsonConverter();
    ~SetCalibrationJsonConverter() override;

    // "calibration" is read as the calibration data reader reads it (a missing member is refused as a null value is,
    // with RapidjsonException "json schema invalid"), and then checked as CheckCalibration does: data the node cannot
    // use is refused here, before any action carries it into the node's state.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a SetCalibration.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
