#pragma once

#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// Shared by the readers and writers of the server messages.
namespace Tervan::Detail {

// The checks a request reader makes before its members: an object ("json value is not an object") whose "type" is a
// string ("json value is not a string") equal to the class's type id (`incorrectType` otherwise).
inline void CheckMessageHeader(const rapidjson::Value& value, TypeId typeId, const char* incorrectType) {
    if (!value.IsObject()) {
        throw std::runtime_error("json value is not an object");
    }
    std::string type;
    StringFromJson(type, GetValueByPointer(value, "/type"));
    if (type != typeId.GetName()) {
        throw std::runtime_error(incorrectType);
    }
}

// The unsigned 64-bit member at `pointer` ("json value is not an uint64_t").
inline uint64_t Uint64Member(const rapidjson::Value& value, const char* pointer) {
    uint64_t number = 0;
    Uint64FromJson(number, GetValueByPointer(value, pointer));
    return number;
}

// {"type": the type id, "id": id}, the form of every reply.
inline rapidjson::Value TypeAndIdToValue(TypeId typeId, uint64_t id, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", rapidjson::Value(typeId.GetName(), allocator), allocator);
    object.AddMember("id", rapidjson::Value(id), allocator);
    return object;
}

} // namespace Tervan::Detail
