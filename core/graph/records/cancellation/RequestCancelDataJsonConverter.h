#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts RequestCancelData: {"id", "requestId"}. No "type" is written, read or checked. The registry is not used.
class RequestCancelDataJsonConverter : public JsonConverter {
public:
    RequestCancelDataJsonConverter();
    ~RequestCancelDataJsonConverter() override;

    // Both ids are required unsigned 64-bit integers ("json value is not an uint64_t"); "id" is read first.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a RequestCancelData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
