#pragma once

#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Readers and writers shared by the JSON forms of the analyzer host node's records, state and actions. Members are
// looked up by name; a member of a value that is no object is missing, so a required record that is missing or no
// object fails as its first required member does.
namespace Tervan::Graph::AnalyzerJson {

// The member `name` of `object`, or null when `object` is no object or lacks it.
inline const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    return FindMemberValue(object, name);
}

// The member `name`, or a JSON null, for readers that take a reference.
inline const rapidjson::Value& MemberOrNull(const rapidjson::Value& object, const char* name) {
    return Graph::Detail::RecordMemberOrNull(object, name);
}

// "type" must be a string ("json value is not a string") equal to the class's type id ("unexpected type id").
inline void CheckTypeMember(const rapidjson::Value& object, ::Tervan::TypeId typeId) {
    std::string type;
    StringFromJson(type, Member(object, "type"));
    if (type != typeId.GetName()) {
        throw std::runtime_error("unexpected type id");
    }
}

// The "type" text of a tagged union's object ("json value is not a string" when missing or no string).
inline std::string TypeMemberOf(const rapidjson::Value& object) {
    std::string type;
    StringFromJson(type, Member(object, "type"));
    return type;
}

// A new object holding only "type", a copy of `type`.
inline rapidjson::Value ObjectWithType(std::string_view type, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", rapidjson::Value(type.data(), static_cast<rapidjson::SizeType>(type.size()), allocator),
                     allocator);
    return object;
}

inline rapidjson::Value StringValue(std::string_view text, JsonAllocator& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// A list member: `value` must be an array ("json value is not an array"); the list is cleared and each element read
// with `read(element)` and appended, in array order.
template <typename T, typename Read>
void ListFromJson(std::vector<T>& out, const rapidjson::Value* value, Read&& read) {
    if (value == nullptr || !value->IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    out.clear();
    out.reserve(value->Size());
    for (const rapidjson::Value& element : value->GetArray()) {
        out.push_back(read(element));
    }
}

// An array of `values`, each written with `write(value, allocator)`.
template <typename T, typename Write>
rapidjson::Value ListToJson(const std::vector<T>& values, JsonAllocator& allocator, Write&& write) {
    rapidjson::Value array(rapidjson::kArrayType);
    array.Reserve(static_cast<rapidjson::SizeType>(values.size()), allocator);
    for (const T& value : values) {
        array.PushBack(write(value, allocator), allocator);
    }
    return array;
}

// An optional member: absent or null leaves it empty; any other value makes it present with its default, which an
// empty object or an empty array keeps, and any other value is read into with `read(out, value)`.
template <typename T, typename Read>
void OptionalFromJson(std::optional<T>& out, const rapidjson::Value* value, Read&& read) {
    if (value == nullptr || value->IsNull()) {
        out.reset();
        return;
    }
    out.emplace();
    if ((value->IsObject() && value->ObjectEmpty()) || (value->IsArray() && value->Empty())) {
        return;
    }
    read(*out, *value);
}

// An optional member as its value or null.
template <typename T, typename Write>
rapidjson::Value OptionalToJson(const std::optional<T>& value, JsonAllocator& allocator, Write&& write) {
    if (!value) {
        return rapidjson::Value(rapidjson::kNullType);
    }
    return write(*value, allocator);
}

} // namespace Tervan::Graph::AnalyzerJson
