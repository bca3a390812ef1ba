/*
 * Converts a SetSerializationStatus action to and from a JSON object with the status under one
 * member. Reading insists that the member is an object and leaves its fields to
 * SerializationStatusFromJson; writing goes back through SerializationStatusToJson. Neither
 * direction uses the registry.
 */
#include "graph/actions/node/SetSerializationStatusJsonConverter.h"

#include "graph/actions/node/SetSerializationStatus.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"

namespace Tervan::Graph::NodeActions {

SetSerializationStatusJsonConverter::SetSerializationStatusJsonConverter()
    : JsonConverter(SetSerializationStatus::TypeId()) {}

std::unique_ptr<ConvertableObject> SetSerializationStatusJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    const rapidjson::Value* status = GetValueByPointer(value, "/serializationStatus");
    // A status update without a status is malformed; nothing sensible could stand in for it.
    if (status == nullptr || !status->IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    auto action = std::make_unique<SetSerializationStatus>();
    // Fills the action in place. If a field is refused, the exception destroys the action, so the
    // caller never gets a half-read one.
    SerializationStatusFromJson(action->mSerializationStatus, *status);
    return action;
}

rapidjson::Document SetSerializationStatusJsonConverter::ToJson(const ConvertableObject& object,
                                                                const ConverterRegistry& /*registry*/) {
    const auto& action = dynamic_cast<const SetSerializationStatus&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // AddMember moves the status value in without copying, so it must be built with this
    // document's allocator.
    document.AddMember("serializationStatus", SerializationStatusToJson(action.mSerializationStatus, allocator),
                       allocator);
    return document;
}

} // namespace Tervan::Graph::NodeActions
