/*
 * Converts StartSerialization to and from JSON. Reading requires a path and starts from the
 * action's default write mode, which it replaces only if the member is there; writing puts out
 * both members.
 */
#include "graph/actions/node/StartSerializationActionJsonConverter.h"

#include "graph/actions/node/StartSerialization.h"
#include "graph/state/StateJson.h"
#include "graph/serialization/WriteMode.h"
#include "tervan_base/json/JsonHelpers.h"

namespace Tervan::Graph::NodeActions {

StartSerializationActionJsonConverter::StartSerializationActionJsonConverter()
    : JsonConverter(StartSerialization::TypeId()) {}

std::unique_ptr<ConvertableObject> StartSerializationActionJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    auto action = std::make_unique<StartSerialization>();
    WholeStringFromJson(action->mPath, GetValueByPointer(value, "/path"));
    // Only a missing member keeps the default. A JSON null is found as a value, so it goes to
    // EnumFromJson and is refused, unlike a null "readInterval" in StartDeserialization.
    if (const rapidjson::Value* writeMode = GetValueByPointer(value, "/writeMode")) {
        EnumFromJson(action->mWriteMode, writeMode);
    }
    return action;
}

rapidjson::Document StartSerializationActionJsonConverter::ToJson(const ConvertableObject& object,
                                                                  const ConverterRegistry& /*registry*/) {
    const auto& action = dynamic_cast<const StartSerialization&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("path", CopyStringToJsonValue(action.mPath, allocator), allocator);
    // The mode is written by name, so a value without a name throws here.
    document.AddMember("writeMode", EnumToJson(action.mWriteMode), allocator);
    return document;
}

} // namespace Tervan::Graph::NodeActions
