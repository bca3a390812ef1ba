#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts AnalogTriggerResultData: {"type", "id", "triggerTime"}, in this order. "type" is neither read nor
// checked; the registry argument is not used.
class AnalogTriggerResultDataJsonConverter : public JsonConverter {
public:
    AnalogTriggerResultDataJsonConverter();
    ~AnalogTriggerResultDataJsonConverter() override;

    // "id" reads as 0 when absent and must be an unsigned 64-bit integer when present ("json value is not an
    // uint64_t"). "triggerTime" is required: absent or malformed, it throws RapidjsonException "json schema invalid",
    // as does a value that is not an object.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an AnalogTriggerResultData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
