#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts DigitalTriggerSettingsData: {"type", "id", "enabled", "trigger"}, in this order, with the trigger object
// of DigitalTriggerSettingsDataToJson. "type" is neither read nor checked; the registry argument is not used.
class DigitalTriggerSettingsDataJsonConverter : public JsonConverter {
public:
    DigitalTriggerSettingsDataJsonConverter();
    ~DigitalTriggerSettingsDataJsonConverter() override;

    // Unlike DigitalTriggerSettingsDataFromJson, "id" reads as 0 when absent (it must be an unsigned 64-bit integer
    // when present), and the settings are enabled only when "enabled" is the JSON value true: absent, or any other
    // value, reads as disabled. The trigger is read as DigitalTriggerSettingsDataFromJson reads it.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a DigitalTriggerSettingsData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
