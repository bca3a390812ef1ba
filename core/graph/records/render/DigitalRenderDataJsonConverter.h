#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts DigitalRenderData in the form of DigitalRenderDataToJson and DigitalRenderDataFromJson. The registry
// argument is not used.
class DigitalRenderDataJsonConverter : public JsonConverter {
public:
    DigitalRenderDataJsonConverter();
    ~DigitalRenderDataJsonConverter() override;

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a DigitalRenderData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
