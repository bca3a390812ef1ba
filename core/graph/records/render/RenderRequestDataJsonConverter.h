#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts RenderRequestData: {"type", "id", "widthPx", "leftEdgeTime", "secondsPerPx"}, in this order. "type" is
// neither read nor checked (the registry has chosen this converter by it); the registry argument is not used.
class RenderRequestDataJsonConverter : public JsonConverter {
public:
    RenderRequestDataJsonConverter();
    ~RenderRequestDataJsonConverter() override;

    // "id", "widthPx" (unsigned 64-bit integers) and "secondsPerPx" (any number) read as 0 when absent; present with
    // another kind they throw the primitive readers' messages. "leftEdgeTime" is required: absent or malformed, it
    // throws RapidjsonException "json schema invalid", as does a value that is not an object.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a RenderRequestData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
