#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts AnalogTriggerSettingsData in the form of AnalogTriggerSettingsDataToJson and
// AnalogTriggerSettingsDataFromJson. The registry argument is not used.
class AnalogTriggerSettingsDataJsonConverter : public JsonConverter {
public:
    AnalogTriggerSettingsDataJsonConverter();
    ~AnalogTriggerSettingsDataJsonConverter() override;

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an AnalogTriggerSettingsData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
