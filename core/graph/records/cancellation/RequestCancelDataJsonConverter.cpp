/*
 * Maps a cancel request to and from a JSON object with two ids. Reading fails unless both are
 * there, so the record's zero defaults never fill a gap; further members are ignored.
 */
#include "graph/records/cancellation/RequestCancelDataJsonConverter.h"

#include "graph/records/cancellation/RequestCancelData.h"
#include "tervan_base/json/JsonHelpers.h"

namespace Tervan::Graph {

RequestCancelDataJsonConverter::RequestCancelDataJsonConverter() : JsonConverter(RequestCancelData::TypeId()) {}

RequestCancelDataJsonConverter::~RequestCancelDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> RequestCancelDataJsonConverter::FromJson(const rapidjson::Value& object,
                                                                            const ConverterRegistry& /*registry*/) {
    auto request = std::make_unique<RequestCancelData>();
    // The lookup result goes to the number reader unchecked, and that reader refuses a missing
    // member with the same message as one of the wrong kind.
    Uint64FromJson(request->mId, GetValueByPointer(object, "/id"));
    Uint64FromJson(request->mRequestId, GetValueByPointer(object, "/requestId"));
    return request;
}

rapidjson::Document RequestCancelDataJsonConverter::ToJson(const ConvertableObject& object,
                                                           const ConverterRegistry& /*registry*/) {
    const auto& request = dynamic_cast<const RequestCancelData&>(object);
    rapidjson::Document document;
    // Call order sets member order in the text, as in {"id":12,"requestId":5}.
    JsonSetValueByPointer(document, "/id", rapidjson::Value(request.mId));
    JsonSetValueByPointer(document, "/requestId", rapidjson::Value(request.mRequestId));
    return document;
}

} // namespace Tervan::Graph
