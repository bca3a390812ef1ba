#pragma once

#include "graph/state/StateJson.h"
#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>

// Member lookups shared by the readers of the request and result records. The readers check the kind of every value
// they take: a value of the wrong kind is refused with the message of the primitive reader for that kind, an object
// that is not one with RapidjsonException "json schema invalid". What an absent member means is up to each reader.

namespace Tervan::Graph::Detail {

// The member called `name`, or a JSON null when it is missing: for readers that are handed a value and refuse a null
// as they refuse any value of the wrong kind.
inline const rapidjson::Value& RecordMemberOrNull(const rapidjson::Value& object, const char* name) {
    static const rapidjson::Value kNull;
    const rapidjson::Value* value = FindMemberValue(object, name);
    return value != nullptr ? *value : kNull;
}

// `value` itself, refused unless it is an object.
inline const rapidjson::Value& RequireObject(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    return value;
}

// `value` itself, refused unless it is an array.
inline const rapidjson::Value& RequireArray(const rapidjson::Value* value) {
    if (value == nullptr || !value->IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    return *value;
}

// Members that read as 0 when absent and must be of their kind when present.
inline uint64_t Uint64MemberOrZero(const rapidjson::Value& object, const char* name) {
    uint64_t out = 0;
    if (const rapidjson::Value* value = FindMemberValue(object, name)) {
        Uint64FromJson(out, value);
    }
    return out;
}

inline int32_t IntMemberOrZero(const rapidjson::Value& object, const char* name) {
    int32_t out = 0;
    if (const rapidjson::Value* value = FindMemberValue(object, name)) {
        IntFromJson(out, value);
    }
    return out;
}

inline uint32_t Uint32MemberOrZero(const rapidjson::Value& object, const char* name) {
    uint32_t out = 0;
    if (const rapidjson::Value* value = FindMemberValue(object, name)) {
        Uint32FromJson(out, value);
    }
    return out;
}

inline int64_t Int64MemberOrZero(const rapidjson::Value& object, const char* name) {
    int64_t out = 0;
    if (const rapidjson::Value* value = FindMemberValue(object, name)) {
        Int64FromJson(out, value);
    }
    return out;
}

inline double DoubleMemberOrZero(const rapidjson::Value& object, const char* name) {
    double out = 0.0;
    if (const rapidjson::Value* value = FindMemberValue(object, name)) {
        DoubleFromJson(out, value);
    }
    return out;
}

// An enumeration member whose absence counts as the empty name, which names no enumerator: absent or unknown throws
// "No such value", present but not a string "json value is not a string".
template <typename Enum>
Enum EnumMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = FindMemberValue(object, name);
    if (value == nullptr) {
        return EnumFromString<Enum>(std::string_view());
    }
    Enum out{};
    EnumFromJson(out, value);
    return out;
}

// A JSON string holding the record's type-id text, copied into the document.
inline rapidjson::Value TypeNameToJson(const ConvertableObject& record, JsonAllocator& allocator) {
    return CopyStringToJsonValue(record.GetTypeId().GetName(), allocator);
}

} // namespace Tervan::Graph::Detail
