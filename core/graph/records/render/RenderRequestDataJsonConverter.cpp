/*
 * Reads a render request from a JSON object field by field and writes it back under the same
 * names, with the record's type name in front.
 */
#include "graph/records/render/RenderRequestDataJsonConverter.h"

#include "graph/records/render/RenderRequestData.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph {

RenderRequestDataJsonConverter::RenderRequestDataJsonConverter() : JsonConverter(RenderRequestData::TypeId()) {}

RenderRequestDataJsonConverter::~RenderRequestDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> RenderRequestDataJsonConverter::FromJson(const rapidjson::Value& value,
                                                                            const ConverterRegistry& /*registry*/) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    // Owned from the start, so a member that throws below frees the half-filled request.
    auto request = std::make_unique<RenderRequestData>();
    request->mId = Detail::Uint64MemberOrZero(object, "id");
    request->mWidthPx = Detail::Uint64MemberOrZero(object, "widthPx");
    // Of the four members read here this is the one without a default, so a request of "{}" fails
    // at this line.
    request->mLeftEdgeTime = GraphTimeFromJsonAt(object, "/leftEdgeTime");
    request->mSecondsPerPx = Detail::DoubleMemberOrZero(object, "secondsPerPx");
    return request;
}

rapidjson::Document RenderRequestDataJsonConverter::ToJson(const ConvertableObject& object,
                                                           const ConverterRegistry& /*registry*/) {
    // The cast comes first, so a record of another class throws before a document is built.
    const auto& request = dynamic_cast<const RenderRequestData&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", Detail::TypeNameToJson(request, allocator), allocator);
    document.AddMember("id", rapidjson::Value(request.mId), allocator);
    document.AddMember("widthPx", rapidjson::Value(request.mWidthPx), allocator);
    document.AddMember("leftEdgeTime", GraphTimeToJson(request.mLeftEdgeTime, allocator), allocator);
    // SetDouble keeps the number a floating-point one: a zero is written as 0.0, not 0.
    document.AddMember("secondsPerPx", rapidjson::Value().SetDouble(request.mSecondsPerPx), allocator);
    return document;
}

} // namespace Tervan::Graph
