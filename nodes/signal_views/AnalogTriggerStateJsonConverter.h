#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts an AnalogTriggerState: "analogTriggerSettings", "valueConfiguration", "samplingConfiguration", the node
// state members, "latestTimesProcessed", then "type".
class AnalogTriggerStateJsonConverter : public JsonConverter {
public:
    AnalogTriggerStateJsonConverter();
    ~AnalogTriggerStateJsonConverter() override;

    // "type" missing or not a string throws "json value is not a string", another type id "unexpected type id";
    // "analogTriggerSettings" missing or not an object throws RapidjsonException "json schema invalid"; the members
    // fail as the settings and state base readers report.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an AnalogTriggerState.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
