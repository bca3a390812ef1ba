/*
 * Translates cancel replies between the record and JSON. Reading takes the id, then the status,
 * then the description, so the first bad member decides which error is thrown and no record is
 * returned.
 */
#include "graph/records/cancellation/CancelCompletedDataJsonConverter.h"

#include "graph/records/cancellation/CancelCompletedData.h"
#include "graph/state/StateJson.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/JsonHelpers.h"

#include <string>
#include <utility>

namespace Tervan::Graph {

CancelCompletedDataJsonConverter::CancelCompletedDataJsonConverter() : JsonConverter(CancelCompletedData::TypeId()) {}

CancelCompletedDataJsonConverter::~CancelCompletedDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> CancelCompletedDataJsonConverter::FromJson(const rapidjson::Value& object,
                                                                              const ConverterRegistry& /*registry*/) {
    auto reply = std::make_unique<CancelCompletedData>();
    if (const rapidjson::Value* id = FindMemberValue(object, "id")) {
        Uint64FromJson(reply->mId, id);
    }
    // A missing status is read as the empty name, which names nothing.
    if (const rapidjson::Value* status = FindMemberValue(object, "status")) {
        EnumFromJson(reply->mStatus, status);
    } else {
        // This call throws, so the record's Undefined default never stands in for an absent
        // status.
        reply->mStatus = EnumFromString<CancelCompletedData::Status>({});
    }
    if (const rapidjson::Value* description = FindMemberValue(object, "description")) {
        // The optional is set only once the string reader has accepted the value, so a JSON null
        // is refused rather than read as unset.
        std::string text;
        StringFromJson(text, description);
        reply->mDescription = std::move(text);
    }
    return reply;
}

rapidjson::Document CancelCompletedDataJsonConverter::ToJson(const ConvertableObject& object,
                                                             const ConverterRegistry& /*registry*/) {
    const auto& reply = dynamic_cast<const CancelCompletedData&>(object);
    rapidjson::Document document;
    JsonSetValueByPointer(document, "/id", rapidjson::Value(reply.mId));
    JsonSetValueByPointer(document, "/status", EnumToJson(reply.mStatus));
    // Tests presence, not length: an empty description is written as "" and reads back as set,
    // while an unset one leaves no member.
    if (reply.mDescription) {
        JsonSetStringByPointer(document, "/description", *reply.mDescription);
    }
    return document;
}

} // namespace Tervan::Graph
