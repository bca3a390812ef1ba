#pragma once

#include "tervan_base/json/JsonConverter.h"

#include <memory>

namespace Tervan::Graph {

// Converts a TervanDeviceState to the form the client reads. The record travels only to the client: FromJson gives a
// default record and reads nothing.
class TervanDeviceStateJsonConverter : public JsonConverter {
public:
    TervanDeviceStateJsonConverter();
    ~TervanDeviceStateJsonConverter() override;
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;
    // std::bad_cast when `object` is not a TervanDeviceState.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
