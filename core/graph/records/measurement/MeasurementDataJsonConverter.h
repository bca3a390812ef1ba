#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts MeasurementData: "cursorTime", "id", "type", then each measurement held, in the order "cursorValue",
// "maxValue", "minValue", "period", "riseFallTime", "width". The reader neither needs nor checks "type". The registry
// is not used.
class MeasurementDataJsonConverter : public JsonConverter {
public:
    MeasurementDataJsonConverter();
    ~MeasurementDataJsonConverter() override;

    // "id" must be an unsigned 64-bit integer ("json value is not an uint64_t") and "cursorTime" a time object
    // (RapidjsonException "json schema invalid"). A missing measurement stays empty; one that is present must be an
    // object holding every member of its kind, else "json schema invalid", except that the members of a tolerance
    // value or of a time may be missing and read as 0.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a MeasurementData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
