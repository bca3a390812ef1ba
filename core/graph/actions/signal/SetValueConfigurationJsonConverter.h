#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph::AnalogActions {

// Converts SetValueConfiguration. The "type" member is neither checked nor needed when reading: the registry has chosen
// this converter by it. The registry argument is not used.
class SetValueConfigurationJsonConverter : public JsonConverter {
public:
    SetValueConfigurationJsonConverter();
    ~SetValueConfigurationJsonConverter() override;

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a SetValueConfiguration.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph::AnalogActions
