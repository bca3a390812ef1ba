#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts a JsonData as {"type": "Tervan::Graph::JsonData", "document": the record's document}, so that a document
// of any kind (an array of rows, for instance) leaves a graph output as an object to which the server adds its "meta".
// The registry argument is not used.
class JsonDataJsonConverter : public JsonConverter {
public:
    JsonDataJsonConverter();
    ~JsonDataJsonConverter() override;

    // A record holding a copy of "document"; a null document when the member is missing (or `object` is no object).
    // "type" is not read: the registry chose this converter by it.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a JsonData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
