/*
 * Maps a request record to and from a JSON object, one member per field. Reading goes in a fixed
 * order, id, interval, rate, path, and the first member that cannot be read ends it with an
 * exception, so a partly filled request is never returned. Writing leaves out the two optional
 * members when they are absent, which is how absence survives a round trip.
 */
#include "graph/records/export/ExportRequestDataJsonConverter.h"

#include "graph/records/export/ExportRequestData.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/TimeJson.h"

#include <string>
#include <utility>

namespace Tervan::Graph {

ExportRequestDataJsonConverter::ExportRequestDataJsonConverter() : JsonConverter(ExportRequestData::TypeId()) {}

ExportRequestDataJsonConverter::~ExportRequestDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> ExportRequestDataJsonConverter::FromJson(const rapidjson::Value& object,
                                                                            const ConverterRegistry& /*registry*/) {
    auto request = std::make_unique<ExportRequestData>();
    Uint64FromJson(request->mId, GetValueByPointer(object, "/id"));
    request->mInterval = TimeRangeFromJson(Detail::RecordMemberOrNull(object, "interval"));
    // A null pointer here means the member is missing; a JSON null is found as a value and then
    // refused by the number reader.
    if (const rapidjson::Value* rate = FindMemberValue(object, "resampleRate")) {
        double resampleRate = 0.0;
        DoubleFromJson(resampleRate, rate);
        request->mResampleRate = resampleRate;
    }
    if (const rapidjson::Value* path = FindMemberValue(object, "destinationPath")) {
        std::string destinationPath;
        WholeStringFromJson(destinationPath, path);
        request->mDestinationPath = std::move(destinationPath);
    }
    return request;
}

rapidjson::Document ExportRequestDataJsonConverter::ToJson(const ConvertableObject& object,
                                                           const ConverterRegistry& /*registry*/) {
    const auto& request = dynamic_cast<const ExportRequestData&>(object);
    rapidjson::Document document;
    JsonSetValueByPointer(document, "/id", rapidjson::Value(request.mId));
    JsonSetValueByPointer(document, "/interval", TimeRangeToJson(request.mInterval, document.GetAllocator()));
    if (request.mResampleRate) {
        JsonSetValueByPointer(document, "/resampleRate", rapidjson::Value().SetDouble(*request.mResampleRate));
    }
    if (request.mDestinationPath) {
        JsonSetStringByPointer(document, "/destinationPath", *request.mDestinationPath);
    }
    return document;
}

} // namespace Tervan::Graph
