/*
 * Reads and writes the value configuration command as JSON, with its two numbers nested under
 * "value". ToJson writes the text of the same type id that the constructor registers, so a
 * ConverterRegistry leads the written JSON back to this converter.
 */
#include "graph/actions/signal/SetValueConfigurationJsonConverter.h"

#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"

namespace Tervan::Graph::AnalogActions {

SetValueConfigurationJsonConverter::SetValueConfigurationJsonConverter()
    : JsonConverter(SetValueConfiguration::TypeId()) {}

SetValueConfigurationJsonConverter::~SetValueConfigurationJsonConverter() = default;

// Both numbers are required: a missing one, or another kind, throws "json value is not a double".
std::unique_ptr<ConvertableObject> SetValueConfigurationJsonConverter::FromJson(const rapidjson::Value& object,
                                                                                const ConverterRegistry& /*registry*/) {
    auto action = std::make_unique<SetValueConfiguration>();
    // The pointer path covers both levels, so a missing "value" and a missing "multiplier" end in
    // the same error. If the offset then fails, the half-filled action is destroyed and the caller
    // sees only the exception.
    DoubleFromJson(action->mValue.mMultiplier, GetValueByPointer(object, "/value/multiplier"));
    DoubleFromJson(action->mValue.mOffset, GetValueByPointer(object, "/value/offset"));
    return action;
}

rapidjson::Document SetValueConfigurationJsonConverter::ToJson(const ConvertableObject& object,
                                                               const ConverterRegistry& /*registry*/) {
    const auto& action = dynamic_cast<const SetValueConfiguration&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", CopyStringToJsonValue(action.GetTypeId().GetName(), allocator), allocator);
    document.AddMember("value", ValueConfigurationToJson(action.mValue, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph::AnalogActions
