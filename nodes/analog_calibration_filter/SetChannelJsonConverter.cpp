/*
 * Turns a SetChannel action into a JSON object and back, with the channel number as the only
 * payload. Reading starts from a default-constructed action and overwrites its channel when the
 * member is there, so a value that is not an object still yields an action rather than an error.
 */
#include "analog_calibration_filter/SetChannelJsonConverter.h"

#include "analog_calibration_filter/SetChannel.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"

namespace Tervan::Graph::AnalogCalibrationFilterActions {

SetChannelJsonConverter::SetChannelJsonConverter() : JsonConverter(SetChannel::TypeId()) {}

SetChannelJsonConverter::~SetChannelJsonConverter() = default;

std::unique_ptr<ConvertableObject> SetChannelJsonConverter::FromJson(const rapidjson::Value& object,
                                                                     const ConverterRegistry& /*registry*/) {
    auto action = std::make_unique<SetChannel>();
    if (object.IsObject()) {
        const auto member = object.FindMember("channel");
        if (member != object.MemberEnd()) {
            Int64FromJson(action->mChannel, &member->value);
        }
    }
    return action;
}

rapidjson::Document SetChannelJsonConverter::ToJson(const ConvertableObject& object,
                                                    const ConverterRegistry& /*registry*/) {
    const auto& action = dynamic_cast<const SetChannel&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // The key literals are stored by reference, not copied. Memory for the values comes from the
    // document's own allocator, so it stays valid when the document is returned.
    document.AddMember("type", CopyStringToJsonValue(action.GetTypeId().GetName(), allocator), allocator);
    document.AddMember("channel", rapidjson::Value(action.mChannel), allocator);
    return document;
}

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
