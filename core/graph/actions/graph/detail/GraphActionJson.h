#pragma once

#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <stdexcept>
#include <string>

// Shared by the graph actions that read and write themselves.
namespace Tervan::Graph::GraphActions::Detail {

// The value at `pointer` under `object`, or a null value when nothing is there, for the record readers that take a
// reference: they refuse a null as they refuse any other value of the wrong kind.
inline const rapidjson::Value& ValueAtPointerOrNull(const rapidjson::Value& object, const char* pointer) {
    static const rapidjson::Value kNull;
    const rapidjson::Value* value = GetValueByPointer(object, pointer);
    return value != nullptr ? *value : kNull;
}

// "/type" must be a string ("json value is not a string") equal to the class's type id ("unexpected type id").
inline void CheckTypeMember(const rapidjson::Value& object, ::Tervan::TypeId typeId) {
    std::string type;
    StringFromJson(type, GetValueByPointer(object, "/type"));
    if (type != typeId.GetName()) {
        throw std::runtime_error("unexpected type id");
    }
}

// A new object holding only "type", a copy of the class's type id text.
inline rapidjson::Value ObjectWithTypeMember(::Tervan::TypeId typeId, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", rapidjson::Value(typeId.GetName(), allocator), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions::Detail
