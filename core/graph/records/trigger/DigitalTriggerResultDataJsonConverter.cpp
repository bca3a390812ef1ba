/*
 * Turns one digital trigger result into a JSON object and back. Reading checks the object first,
 * then the id, then the time, and the first failure throws before the record is returned, so a
 * caller gets a complete record or an exception. Writing takes the type name from the record and
 * builds the members with the document's own allocator, which travels with the returned document.
 */
#include "graph/records/trigger/DigitalTriggerResultDataJsonConverter.h"

#include "graph/records/trigger/DigitalTriggerResultData.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph {

DigitalTriggerResultDataJsonConverter::DigitalTriggerResultDataJsonConverter()
    : JsonConverter(DigitalTriggerResultData::TypeId()) {}

DigitalTriggerResultDataJsonConverter::~DigitalTriggerResultDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> DigitalTriggerResultDataJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    auto result = std::make_unique<DigitalTriggerResultData>();
    Uint64FromJson(result->mId, FindMemberValue(object, "id"));
    const rapidjson::Value* triggerTime = FindMemberValue(object, "triggerTime");
    // The presence check comes first because the time reader is given a reference, and an absent
    // member would mean dereferencing a null pointer.
    if (triggerTime == nullptr) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    result->mTriggerTime = GraphTimeFromJson(*triggerTime);
    return result;
}

rapidjson::Document DigitalTriggerResultDataJsonConverter::ToJson(const ConvertableObject& object,
                                                                  const ConverterRegistry& /*registry*/) {
    const auto& result = dynamic_cast<const DigitalTriggerResultData&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("id", rapidjson::Value(result.mId), allocator);
    document.AddMember("type", Detail::TypeNameToJson(result, allocator), allocator);
    document.AddMember("triggerTime", GraphTimeToJson(result.mTriggerTime, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph
