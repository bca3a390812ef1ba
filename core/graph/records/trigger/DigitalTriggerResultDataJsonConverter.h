#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts DigitalTriggerResultData: {"id", "type", "triggerTime"}, in this order. "type" is neither read nor
// checked; the registry argument is not used.
class DigitalTriggerResultDataJsonConverter : public JsonConverter {
public:
    DigitalTriggerResultDataJsonConverter();
    ~DigitalTriggerResultDataJsonConverter() override;

    // Both members are required: "id" an unsigned 64-bit integer ("json value is not an uint64_t"), "triggerTime" a
    // time (RapidjsonException "json schema invalid"). A value that is not an object throws "json schema invalid".
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a DigitalTriggerResultData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
