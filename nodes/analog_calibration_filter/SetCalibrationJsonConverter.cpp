/*
 * Reads and writes the action that sets a calibration. Reading finds the member, parses it into a
 * new action and checks the result, so an action is returned only when both steps pass. Writing
 * puts out the type and the calibration without running the check.
 */
#include "analog_calibration_filter/SetCalibrationJsonConverter.h"

#include "analog_calibration_filter/CalibrationCheck.h"
#include "analog_calibration_filter/SetCalibration.h"
#include "graph/records/calibration/CalibrationDataJson.h"
#include "graph/state/StateJson.h"

namespace Tervan::Graph::AnalogCalibrationFilterActions {

SetCalibrationJsonConverter::SetCalibrationJsonConverter() : JsonConverter(SetCalibration::TypeId()) {}

SetCalibrationJsonConverter::~SetCalibrationJsonConverter() = default;

std::unique_ptr<ConvertableObject> SetCalibrationJsonConverter::FromJson(const rapidjson::Value& object,
                                                                         const ConverterRegistry& /*registry*/) {
    // A default rapidjson value is null, so input that is no object, or lacks the member, takes
    // the same path through the reader as an explicit null.
    static const rapidjson::Value kMissing;
    const rapidjson::Value* calibration = &kMissing;
    // FindMember may be called only on an object, so the kind is tested first.
    if (object.IsObject()) {
        const auto member = object.FindMember("calibration");
        if (member != object.MemberEnd()) {
            calibration = &member->value;
        }
    }
    auto action = std::make_unique<SetCalibration>();
    CalibrationDataFromJson(action->mCalibration, *calibration);
    // Runs on the parsed values, so it must come after the reader; if it throws, the unique_ptr
    // frees the action.
    CheckCalibration(action->mCalibration);
    return action;
}

rapidjson::Document SetCalibrationJsonConverter::ToJson(const ConvertableObject& object,
                                                        const ConverterRegistry& /*registry*/) {
    const auto& action = dynamic_cast<const SetCalibration&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", CopyStringToJsonValue(action.GetTypeId().GetName(), allocator), allocator);
    document.AddMember("calibration", CalibrationDataToJson(action.mCalibration, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
