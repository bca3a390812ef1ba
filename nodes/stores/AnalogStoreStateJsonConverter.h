#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts an AnalogStoreState: "valueConfiguration", "samplingConfiguration", "dataInterval", "discardOlderThan",
// the node state members, then "type".
class AnalogStoreStateJsonConverter : public JsonConverter {
public:
    AnalogStoreStateJsonConverter();
    ~AnalogStoreStateJsonConverter() override;

    // "type" missing or not a string throws "json value is not a string", another type id "unexpected type id"; the
    // members fail as the state base readers report.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an AnalogStoreState.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
