#pragma once

#include <rapidjson/document.h>

// Member lookups for the record readers. rapidjson asserts when a non-object is searched, so every reader goes
// through these and treats a value that is not an object as one without members.

namespace Tervan::Graph::Detail {

// The first member called `name`, or null when `object` is not an object or has no such member.
inline const rapidjson::Value* FindRecordMember(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// The member called `name`, or a JSON null when it is missing: for readers that are handed a value and refuse a null
// as they refuse any value of the wrong kind.
inline const rapidjson::Value& RecordMemberOrNull(const rapidjson::Value& object, const char* name) {
    static const rapidjson::Value kNull;
    const rapidjson::Value* value = FindRecordMember(object, name);
    return value != nullptr ? *value : kNull;
}

} // namespace Tervan::Graph::Detail
