/*
 * Adapts the shared analog settings functions to the converter interface, so a converter and a
 * direct caller of those functions produce the same members. Reading fills a new record that is
 * returned only if the whole read succeeds; writing builds the value with the allocator of the
 * document that is returned.
 */
#include "graph/records/trigger/AnalogTriggerSettingsDataJsonConverter.h"

#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "graph/records/trigger/AnalogTriggerSettingsDataJson.h"

namespace Tervan::Graph {

AnalogTriggerSettingsDataJsonConverter::AnalogTriggerSettingsDataJsonConverter()
    : JsonConverter(AnalogTriggerSettingsData::TypeId()) {}

AnalogTriggerSettingsDataJsonConverter::~AnalogTriggerSettingsDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> AnalogTriggerSettingsDataJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    auto settings = std::make_unique<AnalogTriggerSettingsData>();
    AnalogTriggerSettingsDataFromJson(*settings, value);
    return settings;
}

rapidjson::Document AnalogTriggerSettingsDataJsonConverter::ToJson(const ConvertableObject& object,
                                                                   const ConverterRegistry& /*registry*/) {
    const auto& settings = dynamic_cast<const AnalogTriggerSettingsData&>(object);
    // The document must exist before the value, because its allocator owns the memory that the
    // value refers to.
    rapidjson::Document document;
    rapidjson::Value value = AnalogTriggerSettingsDataToJson(settings, document.GetAllocator());
    static_cast<rapidjson::Value&>(document) = value; // built with the document's allocator: moved, not copied
    return document;
}

} // namespace Tervan::Graph
