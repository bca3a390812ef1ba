#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph::NodeActions {

// The JSON form of StartSerialization: {"path": string, "writeMode": "Overwrite" or "Append"}; neither read nor
// written with "type". "path" is required ("json value is not a string"); "writeMode" defaults to Overwrite when
// missing, and otherwise must be one of the two names: not a string throws "json value is not a string", another
// name "No such value". Writing a write mode that is neither throws "No such string".
class StartSerializationActionJsonConverter : public JsonConverter {
public:
    StartSerializationActionJsonConverter();

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;
    // Throws std::bad_cast when `object` is not a StartSerialization.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph::NodeActions
