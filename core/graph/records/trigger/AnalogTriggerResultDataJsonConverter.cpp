/*
 * Turns trigger results into JSON and back. Reading checks the shape first and then fills a new
 * record member by member; writing casts to the concrete record and builds a document around it.
 */
#include "graph/records/trigger/AnalogTriggerResultDataJsonConverter.h"

#include "graph/records/trigger/AnalogTriggerResultData.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph {

// Passes on the same id that the records carry, which ties this converter to their class.
AnalogTriggerResultDataJsonConverter::AnalogTriggerResultDataJsonConverter()
    : JsonConverter(AnalogTriggerResultData::TypeId()) {}

AnalogTriggerResultDataJsonConverter::~AnalogTriggerResultDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> AnalogTriggerResultDataJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    // Must precede the member lookups, which work on an object.
    const rapidjson::Value& object = Detail::RequireObject(value);
    auto result = std::make_unique<AnalogTriggerResultData>();
    result->mId = Detail::Uint64MemberOrZero(object, "id");
    // If this throws, the unique_ptr frees the partly filled record.
    result->mTriggerTime = GraphTimeFromJsonAt(object, "/triggerTime");
    return result;
}

rapidjson::Document AnalogTriggerResultDataJsonConverter::ToJson(const ConvertableObject& object,
                                                                 const ConverterRegistry& /*registry*/) {
    const auto& result = dynamic_cast<const AnalogTriggerResultData&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    // Using the document's own allocator keeps the members valid after it is returned.
    auto& allocator = document.GetAllocator();
    document.AddMember("type", Detail::TypeNameToJson(result, allocator), allocator);
    document.AddMember("id", rapidjson::Value(result.mId), allocator);
    document.AddMember("triggerTime", GraphTimeToJson(result.mTriggerTime, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph
