/*
 * Converts digital trigger settings between records and standalone documents, sharing the trigger
 * object with the embedded form and handling the other members itself. Reading takes the id, then
 * the flag, then the trigger into a new record, which is returned only when none of them throws.
 * Writing puts the type name first and builds the members with the returned document's allocator.
 */
#include "graph/records/trigger/DigitalTriggerSettingsDataJsonConverter.h"

#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "graph/records/trigger/detail/DigitalTriggerJson.h"
#include "graph/records/detail/RecordMemberJson.h"

namespace Tervan::Graph {

DigitalTriggerSettingsDataJsonConverter::DigitalTriggerSettingsDataJsonConverter()
    : JsonConverter(DigitalTriggerSettingsData::TypeId()) {}

DigitalTriggerSettingsDataJsonConverter::~DigitalTriggerSettingsDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> DigitalTriggerSettingsDataJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    auto settings = std::make_unique<DigitalTriggerSettingsData>();
    settings->mId = Detail::Uint64MemberOrZero(object, "id");
    const rapidjson::Value* enabled = FindMemberValue(object, "enabled");
    // The pointer is tested before IsTrue so that an absent member is not dereferenced; the number
    // 1 or the string "yes" reads as disabled without an error.
    settings->mEnabled = enabled != nullptr && enabled->IsTrue();
    Detail::DigitalTriggerFromJson(*settings, object);
    return settings;
}

rapidjson::Document DigitalTriggerSettingsDataJsonConverter::ToJson(const ConvertableObject& object,
                                                                    const ConverterRegistry& /*registry*/) {
    const auto& settings = dynamic_cast<const DigitalTriggerSettingsData&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", Detail::TypeNameToJson(settings, allocator), allocator);
    document.AddMember("id", rapidjson::Value(settings.mId), allocator);
    document.AddMember("enabled", rapidjson::Value(settings.mEnabled), allocator);
    document.AddMember("trigger", Detail::DigitalTriggerToJson(settings, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph
