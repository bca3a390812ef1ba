/*
 * Holds the JSON forms of the state parts that the converters combine. Some writers return a new
 * value built with the caller's allocator; the state writers set members on a shared target, so
 * several of them can add their parts to one node document. Readers mirror the writers and throw
 * on members they refuse, while a few optional members may be missing or null. Most readers fill
 * their output in place, so a failure can leave it partly changed; vectors read through
 * VectorFromJson change only on success.
 */
#include "graph/state/StateJson.h"

#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/time/TimeJson.h"

#include <optional>
#include <utility>

namespace Tervan::Graph {

namespace {

// What a lookup finds for a member that is not there: every reader refuses it as it refuses a value of the wrong kind.
const rapidjson::Value kAbsent;

// Lets readers that take a reference run without a null check: a missing member becomes kAbsent, a
// JSON null, which is neither an array nor an object. The scalar readers take the pointer from
// FindMemberValue directly.
const rapidjson::Value& MemberOrAbsent(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = FindMemberValue(object, name);
    return value != nullptr ? *value : kAbsent;
}

// Writers give an empty optional as null or leave it out, and this makes both forms read the same.
bool IsAbsentOrNull(const rapidjson::Value* value) {
    return value == nullptr || value->IsNull();
}

// Sets the member `name` of `target` as creating the path "/name" does: an existing member keeps its place and gets
// the new value, a missing one is appended. `name` must be a literal, as the member refers to it without a copy.
void SetMember(rapidjson::Value& target, const char* name, rapidjson::Value&& value, JsonAllocator& allocator) {
    if (!target.IsObject()) {
        // Discards whatever non-object value `target` held.
        target.SetObject();
    }
    const auto member = target.FindMember(name);
    if (member != target.MemberEnd()) {
        member->value = value; // rapidjson's assignment moves
        return;
    }
    // AddMember does not look for duplicates, so the search above is what keeps names unique.
    // Setting "name" on {"type": "T"} appends it; setting it again only changes its value.
    target.AddMember(rapidjson::StringRef(name), value, allocator);
}

// Returns its argument so that the check can stand in front of a use. A missing member arrives as
// kAbsent and fails here with the same message as a value of the wrong kind.
const rapidjson::Value& RequireArray(const rapidjson::Value& value) {
    if (!value.IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    return value;
}

rapidjson::Value Uint64VectorToJson(const std::vector<uint64_t>& values, JsonAllocator& allocator) {
    rapidjson::Value array(rapidjson::kArrayType);
    // Reserves the exact size, since growing step by step can leave abandoned blocks in a pool
    // allocator until the document is freed.
    array.Reserve(static_cast<rapidjson::SizeType>(values.size()), allocator);
    for (const uint64_t value : values) {
        array.PushBack(rapidjson::Value(value), allocator);
    }
    return array;
}

// Signed counterpart of Uint64VectorToJson: -1 stays -1, where a conversion to uint64_t would give
// 18446744073709551615.
rapidjson::Value Int64VectorToJson(const std::vector<int64_t>& values, JsonAllocator& allocator) {
    rapidjson::Value array(rapidjson::kArrayType);
    array.Reserve(static_cast<rapidjson::SizeType>(values.size()), allocator);
    for (const int64_t value : values) {
        array.PushBack(rapidjson::Value(value), allocator);
    }
    return array;
}

// Reads into a local vector and moves it to `out` only after the last element. For strings, ["a",
// 5] throws at index 1 and `out` keeps its old content; an empty array empties it.
template <typename Element, typename Reader>
void VectorFromJson(std::vector<Element>& out, const rapidjson::Value& value, Reader read) {
    const rapidjson::Value& array = RequireArray(value);
    std::vector<Element> elements(array.Size());
    for (rapidjson::SizeType index = 0; index < array.Size(); ++index) {
        read(elements[index], &array[index]);
    }
    out = std::move(elements);
}

} // namespace

// Copies the characters into the allocator, so `text` need not outlive the call, and passes the
// length because a string_view may have no terminator.
rapidjson::Value CopyStringToJsonValue(std::string_view text, JsonAllocator& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

void StringVectorFromJson(std::vector<std::string>& out, const rapidjson::Value& value) {
    VectorFromJson(out, value,
                   [](std::string& element, const rapidjson::Value* json) { StringFromJson(element, json); });
}

void Int64VectorFromJson(std::vector<int64_t>& out, const rapidjson::Value& value) {
    VectorFromJson(out, value, [](int64_t& element, const rapidjson::Value* json) { Int64FromJson(element, json); });
}

void Uint64VectorFromJson(std::vector<uint64_t>& out, const rapidjson::Value& value) {
    VectorFromJson(out, value, [](uint64_t& element, const rapidjson::Value* json) { Uint64FromJson(element, json); });
}

rapidjson::Value PortDescriptionToJson(const PortDescription& port, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("length", rapidjson::Value(port.mLength), allocator);
    object.AddMember("supportedDataTypes", StringVectorToJson(port.mSupportedDataTypes, allocator), allocator);
    object.AddMember("attachedIndexes", Uint64VectorToJson(port.mAttachedIndexes, allocator), allocator);
    return object;
}

void PortDescriptionFromJson(PortDescription& out, const rapidjson::Value& value) {
    // Written straight into `out`, so if one of the lists below is refused, the new length
    // remains.
    Uint64FromJson(out.mLength, FindMemberValue(value, "length"));
    StringVectorFromJson(out.mSupportedDataTypes, MemberOrAbsent(value, "supportedDataTypes"));
    Uint64VectorFromJson(out.mAttachedIndexes, MemberOrAbsent(value, "attachedIndexes"));
}

rapidjson::Value PortMapToJson(const std::unordered_map<std::string, PortDescription>& ports,
                               JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    // The map's order is unspecified, so equal maps may be written with their members in a
    // different order; compare parsed values rather than text.
    for (const auto& [name, port] : ports) {
        object.AddMember(CopyStringToJsonValue(name, allocator), PortDescriptionToJson(port, allocator), allocator);
    }
    return object;
}

void PortMapFromJson(std::unordered_map<std::string, PortDescription>& out, const rapidjson::Value& value) {
    // Checked before the clear, so a value of the wrong kind, including a missing member, leaves
    // `out` as it was. A port that throws later leaves `out` with only the ports read before it.
    if (!value.IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    out.clear();
    for (const auto& member : value.GetObject()) {
        PortDescription port;
        PortDescriptionFromJson(port, member.value);
        // Builds the name with its length, so an embedded null character does not cut it short. If
        // a name occurs twice, the later port wins.
        out.insert_or_assign(std::string(member.name.GetString(), member.name.GetStringLength()), std::move(port));
    }
}

rapidjson::Value AcceptedApisToJson(const AcceptedApis& apis, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("compatibleTypes", StringVectorToJson(apis.mCompatibleTypes, allocator), allocator);
    object.AddMember("connectedIndexes", Int64VectorToJson(apis.mConnectedIndexes, allocator), allocator);
    object.AddMember("highestValidIndex", rapidjson::Value(apis.mHighestValidIndex), allocator);
    return object;
}

void AcceptedApisFromJson(AcceptedApis& out, const rapidjson::Value& value) {
    // The three members are replaced one after another; a refused later one leaves the earlier
    // ones changed, which is why NodeStateFromJson passes a local object.
    StringVectorFromJson(out.mCompatibleTypes, MemberOrAbsent(value, "compatibleTypes"));
    Int64VectorFromJson(out.mConnectedIndexes, MemberOrAbsent(value, "connectedIndexes"));
    Uint64FromJson(out.mHighestValidIndex, FindMemberValue(value, "highestValidIndex"));
}

rapidjson::Value SerializationStatusToJson(const SerializationStatus& status, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("mode", EnumToJson(status.mMode), allocator);
    object.AddMember("percentComplete", rapidjson::Value(status.mPercentComplete), allocator);
    return object;
}

// Both members are required once the status object is present; only the object as a whole is
// optional, which NodeStateFromJson decides.
void SerializationStatusFromJson(SerializationStatus& out, const rapidjson::Value& value) {
    EnumFromJson(out.mMode, FindMemberValue(value, "mode"));
    DoubleFromJson(out.mPercentComplete, FindMemberValue(value, "percentComplete"));
}

rapidjson::Value PipeEndpointToJson(const PipeEndpoint& endpoint, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("nodeId", rapidjson::Value(endpoint.mNodeId), allocator);
    object.AddMember("portName", CopyStringToJsonValue(endpoint.mPortName, allocator), allocator);
    object.AddMember("portIndex", rapidjson::Value(endpoint.mPortIndex), allocator);
    return object;
}

void PipeEndpointFromJson(PipeEndpoint& out, const rapidjson::Value& value) {
    Uint64FromJson(out.mNodeId, FindMemberValue(value, "nodeId"));
    StringFromJson(out.mPortName, FindMemberValue(value, "portName"));
    Uint64FromJson(out.mPortIndex, FindMemberValue(value, "portIndex"));
}

rapidjson::Value PipeDescriptionToJson(const PipeDescription& pipe, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("from", PipeEndpointToJson(pipe.mFrom, allocator), allocator);
    object.AddMember("to", PipeEndpointToJson(pipe.mTo, allocator), allocator);
    return object;
}

void PipeDescriptionFromJson(PipeDescription& out, const rapidjson::Value& value) {
    // A missing endpoint is passed on as kAbsent, so it is refused by the endpoint reader instead
    // of leaving a pipe with default values.
    PipeEndpointFromJson(out.mFrom, MemberOrAbsent(value, "from"));
    PipeEndpointFromJson(out.mTo, MemberOrAbsent(value, "to"));
}

rapidjson::Value ApiConnectionToJson(const ApiConnection& connection, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("fromNodeId", rapidjson::Value(connection.mFromNodeId), allocator);
    object.AddMember("toNodeId", rapidjson::Value(connection.mToNodeId), allocator);
    object.AddMember("toApiIndex", rapidjson::Value(connection.mToApiIndex), allocator);
    return object;
}

void ApiConnectionFromJson(ApiConnection& out, const rapidjson::Value& value) {
    Uint64FromJson(out.mFromNodeId, FindMemberValue(value, "fromNodeId"));
    Uint64FromJson(out.mToNodeId, FindMemberValue(value, "toNodeId"));
    Uint64FromJson(out.mToApiIndex, FindMemberValue(value, "toApiIndex"));
}

// Wraps the type id in an object, so the id "A" becomes {"type": "A"}; PluginTypeFromJson unwraps
// it.
rapidjson::Value PluginEntryToJson(std::string_view typeId, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", CopyStringToJsonValue(typeId, allocator), allocator);
    return object;
}

std::string PluginTypeFromJson(const rapidjson::Value& entry) {
    std::string type;
    StringFromJson(type, FindMemberValue(entry, "type"));
    return type;
}

// The array check comes before the clear, so a wrong kind of value keeps the old list. An entry
// that throws leaves the entries before it, unlike VectorFromJson. Order and duplicates are kept
// as they are in the array.
void PluginsFromJson(std::vector<std::string>& plugins, const rapidjson::Value& value) {
    const rapidjson::Value& array = RequireArray(value);
    plugins.clear();
    plugins.reserve(array.Size());
    for (const auto& entry : array.GetArray()) {
        plugins.push_back(PluginTypeFromJson(entry));
    }
}

rapidjson::Value ValueConfigurationToJson(const ValueConfiguration& configuration, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("multiplier", rapidjson::Value(configuration.mMultiplier), allocator);
    object.AddMember("offset", rapidjson::Value(configuration.mOffset), allocator);
    return object;
}

void ValueConfigurationFromJson(ValueConfiguration& out, const rapidjson::Value& object) {
    // Read in place and in order: if "offset" is refused, the new multiplier has already been
    // stored.
    DoubleFromJson(out.mMultiplier, FindMemberValue(object, "multiplier"));
    DoubleFromJson(out.mOffset, FindMemberValue(object, "offset"));
}

// Uses SetMember throughout, so it can run on a document that already has other members, and a
// second run replaces values instead of adding duplicates.
void NodeStateToJson(rapidjson::Value& target, const NodeState& state, JsonAllocator& allocator) {
    SetMember(target, "name", CopyStringToJsonValue(state.mName, allocator), allocator);
    SetMember(target, "category", EnumToJson(state.mCategory), allocator);
    SetMember(target, "memoryBytes", rapidjson::Value(state.mMemoryBytes), allocator);
    SetMember(target, "executionState", EnumToJson(state.mExecutionState), allocator);
    SetMember(target, "executionPriority", rapidjson::Value(state.mExecutionPriority), allocator);
    // An empty optional is written as null, the value a default rapidjson::Value has, so the
    // member is present in the document either way.
    SetMember(target, "apiProvided",
              state.mApiProvided ? CopyStringToJsonValue(*state.mApiProvided, allocator) : rapidjson::Value(),
              allocator);
    SetMember(target, "apisAccepted",
              state.mApisAccepted ? AcceptedApisToJson(*state.mApisAccepted, allocator) : rapidjson::Value(),
              allocator);
    SetMember(target, "inputPorts", PortMapToJson(state.mInputPorts, allocator), allocator);
    SetMember(target, "outputPorts", PortMapToJson(state.mOutputPorts, allocator), allocator);
    SetMember(target, "serializationStatus",
              state.mSerializationStatus ? SerializationStatusToJson(*state.mSerializationStatus, allocator)
                                         : rapidjson::Value(),
              allocator);
}

// Reads in place, and an exception leaves the members read so far changed. The converters
// therefore pass a new record and drop it on failure.
void NodeStateFromJson(NodeState& state, const rapidjson::Value& object) {
    StringFromJson(state.mName, FindMemberValue(object, "name"));
    EnumFromJson(state.mCategory, FindMemberValue(object, "category"));
    Uint64FromJson(state.mMemoryBytes, FindMemberValue(object, "memoryBytes"));
    EnumFromJson(state.mExecutionState, FindMemberValue(object, "executionState"));
    Uint64FromJson(state.mExecutionPriority, FindMemberValue(object, "executionPriority"));

    const rapidjson::Value* apiProvided = FindMemberValue(object, "apiProvided");
    if (IsAbsentOrNull(apiProvided)) {
        state.mApiProvided.reset();
    } else {
        // Read into a local first, so a value of the wrong kind throws before the optional is
        // touched.
        std::string api;
        StringFromJson(api, apiProvided);
        state.mApiProvided = std::move(api);
    }

    const rapidjson::Value* apisAccepted = FindMemberValue(object, "apisAccepted");
    if (IsAbsentOrNull(apisAccepted)) {
        state.mApisAccepted.reset();
    } else {
        AcceptedApis apis;
        AcceptedApisFromJson(apis, *apisAccepted);
        state.mApisAccepted = std::move(apis);
    }

    // Unlike the optional members around them, both port maps are required: a missing or null one
    // is not an object and throws, while {} gives a node without ports.
    PortMapFromJson(state.mInputPorts, MemberOrAbsent(object, "inputPorts"));
    PortMapFromJson(state.mOutputPorts, MemberOrAbsent(object, "outputPorts"));

    const rapidjson::Value* serializationStatus = FindMemberValue(object, "serializationStatus");
    if (IsAbsentOrNull(serializationStatus)) {
        state.mSerializationStatus.reset();
    } else {
        SerializationStatus status;
        // Both fields are filled before the assignment below, so the state never holds a half-read
        // status.
        SerializationStatusFromJson(status, *serializationStatus);
        state.mSerializationStatus = status;
    }
}

void StoreStateToJson(rapidjson::Value& target, const StoreState& state, JsonAllocator& allocator) {
    SetMember(target, "dataInterval", TimeRangeToJson(state.mDataInterval, allocator), allocator);
    SetMember(target, "discardOlderThan", GraphTimeToJson(state.mDiscardOlderThan, allocator), allocator);
    // Without a number no member is set, where NodeStateToJson would write null;
    // StoreStateFromJson reads either form as empty.
    if (state.mStoredCaptureNumber) {
        SetMember(target, "storedCaptureNumber", rapidjson::Value(*state.mStoredCaptureNumber), allocator);
    }
}

void StoreStateFromJson(StoreState& state, const rapidjson::Value& object) {
    // The interval and the discard time are required; a missing one reaches its time reader as a
    // JSON null.
    state.mDataInterval = TimeRangeFromJson(MemberOrAbsent(object, "dataInterval"));
    state.mDiscardOlderThan = GraphTimeFromJson(MemberOrAbsent(object, "discardOlderThan"));
    // Cleared first, so a missing or null member ends as empty rather than keeping an earlier
    // number.
    state.mStoredCaptureNumber.reset();
    if (const rapidjson::Value* number = FindMemberValue(object, "storedCaptureNumber"); !IsAbsentOrNull(number)) {
        uint64_t value = 0;
        Uint64FromJson(value, number);
        state.mStoredCaptureNumber = value;
    }
}

// Puts the whole configuration under one member of the shared target, so its inner names cannot
// clash with those of the other state parts.
void SynchronousStateToJson(rapidjson::Value& target, const SynchronousState& state, JsonAllocator& allocator) {
    SetMember(target, "samplingConfiguration", SamplingConfigurationToJson(state.mSamplingConfiguration, allocator),
              allocator);
}

void SynchronousStateFromJson(SynchronousState& state, const rapidjson::Value& object) {
    state.mSamplingConfiguration = SamplingConfigurationFromJson(MemberOrAbsent(object, "samplingConfiguration"));
}

void AnalogStateToJson(rapidjson::Value& target, const AnalogState& state, JsonAllocator& allocator) {
    SetMember(target, "valueConfiguration", ValueConfigurationToJson(state.mValueConfiguration, allocator), allocator);
}

void AnalogStateFromJson(AnalogState& state, const rapidjson::Value& nodeStateObject) {
    // The configuration is looked up under its own member of the node document, and its two
    // numbers are then read from that nested object.
    ValueConfigurationFromJson(state.mValueConfiguration, MemberOrAbsent(nodeStateObject, "valueConfiguration"));
}

} // namespace Tervan::Graph
