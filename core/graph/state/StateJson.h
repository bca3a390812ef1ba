#pragma once

#include "graph/engine/AcceptedApis.h"
#include "graph/engine/ApiConnection.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/pipes/PipeDescription.h"
#include "graph/engine/pipes/PipeEndpoint.h"
#include "graph/serialization/SerializationStatus.h"
#include "graph/state/AnalogState.h"
#include "graph/state/EnumeratorNames.h"
#include "graph/state/NodeState.h"
#include "graph/state/StoreState.h"
#include "graph/state/SynchronousState.h"
#include "graph/state/ValueConfiguration.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// JSON forms of the node and graph state records and of the records inside them. The graph action forms and the node
// kinds' state converters share them.
//
// Member writers add their members to `target` (normally the document being built, `allocator` its allocator): a
// member the object lacks is appended after those it holds, one it already has keeps its place and gets the new
// value; a target that is not an object becomes an empty object first. Record writers return a new value built with
// `allocator`.
//
// Readers check the kind of every value before touching it and throw std::runtime_error with the fixed messages of
// the primitive readers ("json value is not a string", "... not an uint64_t", "... not an int64_t", "... not a double",
// "json value is not an array"). A missing member is refused like a member of the wrong kind; only "apiProvided",
// "apisAccepted" and "serializationStatus" may be absent or null. The time members fail as the time readers do
// ("json schema invalid"). A member reader that fails leaves its record partly filled.

namespace Tervan::Graph {

// ---- Enumerations by name ----

// The name of `value`; a value that is not an enumerator throws std::runtime_error "No such string".
template <typename Enum>
std::string_view EnumToString(Enum value) {
    const auto name = FindEnumeratorName(value);
    if (!name) {
        throw std::runtime_error("No such string");
    }
    return *name;
}

// The value named exactly `name`; an unknown name throws std::runtime_error "No such value".
template <typename Enum>
Enum EnumFromString(std::string_view name) {
    const auto value = FindEnumeratorValue<Enum>(name);
    if (!value) {
        throw std::runtime_error("No such value");
    }
    return *value;
}

// A JSON string holding the name of `value` ("No such string" as EnumToString). The string refers to the name table,
// which lives for the whole process, so it is not copied.
template <typename Enum>
rapidjson::Value EnumToJson(Enum value) {
    const std::string_view name = EnumToString(value);
    return rapidjson::Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
}

// Reads the enumerator named by the JSON string `value` (which may be null, for a member a lookup did not find): not a
// string throws "json value is not a string", an unknown name "No such value". The whole string is compared, so a name
// followed by a zero character is unknown.
template <typename Enum>
void EnumFromJson(Enum& out, const rapidjson::Value* value) {
    if (value == nullptr || !value->IsString()) {
        throw std::runtime_error("json value is not a string");
    }
    out = EnumFromString<Enum>(std::string_view(value->GetString(), value->GetStringLength()));
}

// ---- Contained records ----

// A JSON string holding a copy of `text`, allocated from `allocator`.
rapidjson::Value CopyStringToJsonValue(std::string_view text, JsonAllocator& allocator);

// Array readers: `value` must be an array ("json value is not an array"); the vector's contents are replaced by its
// elements, each read with the string, signed or unsigned 64-bit reader.
void StringVectorFromJson(std::vector<std::string>& out, const rapidjson::Value& value);
void Int64VectorFromJson(std::vector<int64_t>& out, const rapidjson::Value& value);
void Uint64VectorFromJson(std::vector<uint64_t>& out, const rapidjson::Value& value);

// {"length", "supportedDataTypes", "attachedIndexes"}.
rapidjson::Value PortDescriptionToJson(const PortDescription& port, JsonAllocator& allocator);
void PortDescriptionFromJson(PortDescription& out, const rapidjson::Value& value);

// One member per port, named by the port name, in the map's iteration order (which is unspecified). The reader
// replaces the map's contents by the object's members, taken in document order; of two members with the same name the
// later one wins. `value` must be an object, else RapidjsonException "json schema invalid".
rapidjson::Value PortMapToJson(const std::unordered_map<std::string, PortDescription>& ports, JsonAllocator& allocator);
void PortMapFromJson(std::unordered_map<std::string, PortDescription>& out, const rapidjson::Value& value);

// {"compatibleTypes", "connectedIndexes", "highestValidIndex"}.
rapidjson::Value AcceptedApisToJson(const AcceptedApis& apis, JsonAllocator& allocator);
void AcceptedApisFromJson(AcceptedApis& out, const rapidjson::Value& value);

// {"mode", "percentComplete"}. Writing a mode that is not an enumerator throws "No such string"; reading an unknown
// mode name "No such value", a missing or non-string mode "json value is not a string".
rapidjson::Value SerializationStatusToJson(const SerializationStatus& status, JsonAllocator& allocator);
void SerializationStatusFromJson(SerializationStatus& out, const rapidjson::Value& value);

// {"nodeId", "portName", "portIndex"}; read in that order.
rapidjson::Value PipeEndpointToJson(const PipeEndpoint& endpoint, JsonAllocator& allocator);
void PipeEndpointFromJson(PipeEndpoint& out, const rapidjson::Value& value);

// {"from", "to"}, each a pipe endpoint. An endpoint that is not an object has no members to read, so it throws
// "json value is not an uint64_t".
rapidjson::Value PipeDescriptionToJson(const PipeDescription& pipe, JsonAllocator& allocator);
void PipeDescriptionFromJson(PipeDescription& out, const rapidjson::Value& value);

// {"fromNodeId", "toNodeId", "toApiIndex"}.
rapidjson::Value ApiConnectionToJson(const ApiConnection& connection, JsonAllocator& allocator);
void ApiConnectionFromJson(ApiConnection& out, const rapidjson::Value& value);

// A plugin entry {"type": typeId}.
rapidjson::Value PluginEntryToJson(std::string_view typeId, JsonAllocator& allocator);
// The "type" text of one plugin entry; anything but an object with a string "type" member throws
// "json value is not a string".
std::string PluginTypeFromJson(const rapidjson::Value& entry);
// Not an array throws "json value is not an array"; otherwise the vector is cleared and the "type" text of every entry
// appended in array order.
void PluginsFromJson(std::vector<std::string>& plugins, const rapidjson::Value& value);

// {"multiplier", "offset"}, both written as floating-point numbers. The reader takes any number for each; a missing
// one or another kind throws "json value is not a double" (a value read before that stays in `out`).
rapidjson::Value ValueConfigurationToJson(const ValueConfiguration& configuration, JsonAllocator& allocator);
void ValueConfigurationFromJson(ValueConfiguration& out, const rapidjson::Value& object);

// ---- Node state bases: members of a node state document ----

// "name", "category", "memoryBytes", "executionState", "executionPriority", "apiProvided", "apisAccepted",
// "inputPorts", "outputPorts", "serializationStatus", in this order; the three optional ones are null when empty.
void NodeStateToJson(rapidjson::Value& target, const NodeState& state, JsonAllocator& allocator);
void NodeStateFromJson(NodeState& state, const rapidjson::Value& object);

// "dataInterval" (a time range), then "discardOlderThan" (a time).
void StoreStateToJson(rapidjson::Value& target, const StoreState& state, JsonAllocator& allocator);
void StoreStateFromJson(StoreState& state, const rapidjson::Value& object);

// "samplingConfiguration".
void SynchronousStateToJson(rapidjson::Value& target, const SynchronousState& state, JsonAllocator& allocator);
void SynchronousStateFromJson(SynchronousState& state, const rapidjson::Value& object);

// "valueConfiguration"; missing, or not an object, throws "json value is not a double".
void AnalogStateToJson(rapidjson::Value& target, const AnalogState& state, JsonAllocator& allocator);
void AnalogStateFromJson(AnalogState& state, const rapidjson::Value& nodeStateObject);

} // namespace Tervan::Graph
