#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts AnalogRenderData:
//     {"type", "id", "lines", "lineStrip", "valueSet": {"sampleRate", "firstSampleTime", "values"}}
// in this order. "lines" and "lineStrip" are the padded standard Base64 text of the vectors' bytes (each float in
// little-endian single precision; an empty vector gives ""), "values" an array of integers. "type" is neither read
// nor checked; the registry argument is not used.
class AnalogRenderDataJsonConverter : public JsonConverter {
public:
    AnalogRenderDataJsonConverter();
    ~AnalogRenderDataJsonConverter() override;

    // "id" reads as 0 when absent and must be an unsigned 64-bit integer when present. Everything else is required:
    // "lines" and "lineStrip" must be strings ("json value is not a string") of valid Base64 (RapidjsonException
    // "json schema invalid") decoding to whole lines and points ("line and/or line-strip data from JSON are badly
    // formed"); "/valueSet/sampleRate" a number ("json value is not a double"); "/valueSet/firstSampleTime" a time
    // ("json schema invalid"); "/valueSet/values" an array ("json value is not an array") of signed 32-bit integers
    // ("json value is not an int16_t"), of which each value keeps its low 16 bits.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an AnalogRenderData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
