/*
 * Turns a measurement request into a JSON object and back. Reading fills a fresh record in the
 * order id, cursor time, threshold, so when several members are bad the first of them decides the
 * error. Writing appends the members one call at a time, and the order of those calls is their
 * order in the text.
 */
#include "graph/records/measurement/MeasurementRequestDataJsonConverter.h"

#include "graph/records/measurement/MeasurementRequestData.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph {

MeasurementRequestDataJsonConverter::MeasurementRequestDataJsonConverter()
    : JsonConverter(MeasurementRequestData::TypeId()) {}

MeasurementRequestDataJsonConverter::~MeasurementRequestDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> MeasurementRequestDataJsonConverter::FromJson(
    const rapidjson::Value& object, const ConverterRegistry& /*registry*/) {
    auto request = std::make_unique<MeasurementRequestData>();

    // A root that is not an object also yields no id here; it is then refused at the cursor time,
    // so "[]" fails with the schema message and not the id message.
    if (const rapidjson::Value* id = FindMemberValue(object, "id")) {
        Uint64FromJson(request->mId, id);
    }
    request->mCursorTime = GraphTimeFromJsonAt(object, "/cursorTime");
    // A missing threshold reads as 0, not as the default a new request carries.
    request->mValueSignificanceThreshold = 0.0;
    if (const rapidjson::Value* threshold = FindMemberValue(object, "valueSignificanceThreshold")) {
        DoubleFromJson(request->mValueSignificanceThreshold, threshold);
    }
    return request;
}

rapidjson::Document MeasurementRequestDataJsonConverter::ToJson(const ConvertableObject& object,
                                                                const ConverterRegistry& /*registry*/) {
    const auto& request = dynamic_cast<const MeasurementRequestData&>(object);
    rapidjson::Document document;
    JsonSetStringByPointer(document, "/type", request.GetTypeId().GetName());
    JsonSetValueByPointer(document, "/id", rapidjson::Value(request.mId));
    GraphTimeToJsonAt(document, "/cursorTime", request.mCursorTime);
    // SetDouble keeps the number a double in the text, so a threshold of 2 is written as 2.0.
    JsonSetValueByPointer(document, "/valueSignificanceThreshold",
                          rapidjson::Value().SetDouble(request.mValueSignificanceThreshold));
    return document;
}

} // namespace Tervan::Graph
