#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts MeasurementRequestData: {"type", "id", "cursorTime", "valueSignificanceThreshold"}, in this order. The
// reader neither needs nor checks "type" (the registry has chosen this converter by it). The registry is not used.
class MeasurementRequestDataJsonConverter : public JsonConverter {
public:
    MeasurementRequestDataJsonConverter();
    ~MeasurementRequestDataJsonConverter() override;

    // "cursorTime" is required (RapidjsonException "json schema invalid" when missing or malformed). A missing "id"
    // or "valueSignificanceThreshold" reads as 0, so the default threshold does not survive a read; one that is
    // present must be an unsigned 64-bit integer ("json value is not an uint64_t") or a number ("json value is not a
    // double").
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a MeasurementRequestData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
