/*
 * Converts a message's routing data between JSON and a struct of optionals. Reading keeps "absent"
 * apart from "present with the default", and writing emits just the members that hold a value. So
 * {"portName":{},"portIndex":null} reads as an empty name and no index, and is written back as
 * {"portName":""}.
 */
#include "graph_server/RequestMeta.h"

#include "graph/state/StateJson.h"

#include <stdexcept>

namespace Tervan {

namespace {

// An empty object or array stands for the member's default value.
bool IsEmptyContainer(const rapidjson::Value& value) {
    // An empty string is no container: it goes on to the member's own reader, which for a number
    // refuses it.
    return (value.IsObject() && value.MemberCount() == 0) || (value.IsArray() && value.Empty());
}

// The member to read, or null when it is absent or null.
const rapidjson::Value* PresentMember(const rapidjson::Value& object, const char* pointer) {
    const rapidjson::Value* member = GetValueByPointer(object, pointer);
    return member != nullptr && !member->IsNull() ? member : nullptr;
}

} // namespace

RequestMeta RequestMeta::FromValue(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        throw std::runtime_error("json value is not an object");
    }
    RequestMeta meta;
    if (const rapidjson::Value* portName = PresentMember(value, "/portName")) {
        std::string name;
        if (!IsEmptyContainer(*portName)) {
            StringFromJson(name, portName);
        }
        meta.mPortName = std::move(name);
    }
    if (const rapidjson::Value* portIndex = PresentMember(value, "/portIndex")) {
        int32_t index = 0;
        if (!IsEmptyContainer(*portIndex)) {
            IntFromJson(index, portIndex);
        }
        // Assigned even when the container was empty, so [] gives a present 0. A negative index
        // passes here.
        meta.mPortIndex = index;
    }
    if (const rapidjson::Value* destination = PresentMember(value, "/destination")) {
        Destination read = Destination::Graph;
        if (!IsEmptyContainer(*destination)) {
            Graph::EnumFromJson(read, destination);
        }
        meta.mDestination = read;
    }
    if (const rapidjson::Value* sessionId = PresentMember(value, "/sessionId")) {
        int32_t id = 0;
        if (!IsEmptyContainer(*sessionId)) {
            IntFromJson(id, sessionId);
        }
        meta.mSessionId = id;
    }
    return meta;
}

rapidjson::Value RequestMeta::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object(rapidjson::kObjectType);
    if (mPortName) {
        // Copies the name into `allocator`, so the result does not depend on this struct's
        // lifetime.
        object.AddMember("portName", rapidjson::Value(*mPortName, allocator), allocator);
    }
    if (mPortIndex) {
        object.AddMember("portIndex", rapidjson::Value(*mPortIndex), allocator);
    }
    if (mDestination) {
        object.AddMember("destination", Graph::EnumToJson(*mDestination), allocator);
    }
    // Tests presence, not the number: session 0 is written too.
    if (mSessionId) {
        object.AddMember("sessionId", rapidjson::Value(*mSessionId), allocator);
    }
    return object;
}

} // namespace Tervan
