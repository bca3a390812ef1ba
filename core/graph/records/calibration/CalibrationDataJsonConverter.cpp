/*
 * Wraps the JSON form of a calibration in a record object and takes it out again, registered under
 * the type id of CalibrationData. The calibration itself is left to the functions of
 * CalibrationDataJson, so a change to its members needs no change here.
 */
#include "graph/records/calibration/CalibrationDataJsonConverter.h"

#include "graph/records/calibration/CalibrationData.h"
#include "graph/records/calibration/CalibrationDataJson.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/RapidjsonException.h"

namespace Tervan::Graph {

CalibrationDataJsonConverter::CalibrationDataJsonConverter() : JsonConverter(CalibrationData::TypeId()) {}

CalibrationDataJsonConverter::~CalibrationDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> CalibrationDataJsonConverter::FromJson(const rapidjson::Value& value,
                                                                          const ConverterRegistry& /*registry*/) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    const rapidjson::Value* calibration = FindMemberValue(object, "calibration");
    // CalibrationDataFromJson takes a reference, so a missing member has to be caught before the
    // pointer is dereferenced.
    if (calibration == nullptr) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    auto record = std::make_unique<CalibrationData>();
    CalibrationDataFromJson(record->mCalibration, *calibration);
    return record;
}

rapidjson::Document CalibrationDataJsonConverter::ToJson(const ConvertableObject& object,
                                                         const ConverterRegistry& /*registry*/) {
    const auto& record = dynamic_cast<const CalibrationData&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    // Both members must be built with the document's own allocator, since it owns their memory and
    // leaves the function together with the document.
    auto& allocator = document.GetAllocator();
    document.AddMember("type", Detail::TypeNameToJson(record, allocator), allocator);
    document.AddMember("calibration", CalibrationDataToJson(record.mCalibration, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph
