#include "graph/records/render/DigitalRenderDataJson.h"

#include "graph/state/StateJson.h"
#include "graph/records/detail/RecordMemberJson.h"

#include <string>
#include <string_view>

namespace Tervan::Graph {

namespace {

// The writers emit their members as events into a document, which gives every object exactly the room its members
// need: an object built member by member reserves room for 16, which for thousands of primitives would be most of
// the document's memory and most of the time spent writing it.
using Builder = rapidjson::Document;

void EmitName(Builder& builder, std::string_view name) {
    builder.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), false);
}

// The enumerator names live as long as the process, so the strings refer to them without a copy.
void EmitPrimitive(Builder& builder, const DigitalPrimitive& primitive) {
    const std::string_view type = EnumToString(primitive.mType);
    builder.StartObject();
    EmitName(builder, "widthPx");
    builder.Uint(primitive.mWidthPx);
    EmitName(builder, "type");
    builder.String(type.data(), static_cast<rapidjson::SizeType>(type.size()), false);
    builder.EndObject(2);
}

// Runs `emit` on a document whose values live in `allocator` and hands back its root.
template <typename Emit>
rapidjson::Value Build(JsonAllocator& allocator, Emit&& emit) {
    Builder builder(&allocator);
    auto generate = [&](Builder& target) {
        emit(target);
        return true;
    };
    builder.Populate(generate);
    rapidjson::Value root;
    root = static_cast<rapidjson::Value&>(builder); // rapidjson's assignment moves
    return root;
}

} // namespace

rapidjson::Value DigitalPrimitiveToJson(const DigitalPrimitive& primitive, JsonAllocator& allocator) {
    return Build(allocator, [&](Builder& builder) { EmitPrimitive(builder, primitive); });
}

void DigitalPrimitiveFromJson(DigitalPrimitive& out, const rapidjson::Value& value) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    out.mType = Detail::EnumMember<DigitalPrimitiveType>(object, "type");
    out.mWidthPx = Detail::Uint32MemberOrZero(object, "widthPx");
}

rapidjson::Value DigitalRenderDataToJson(const DigitalRenderData& record, JsonAllocator& allocator) {
    return Build(allocator, [&](Builder& builder) {
        const std::string& type = record.GetTypeId().GetName();
        builder.StartObject();
        EmitName(builder, "id");
        builder.Uint64(record.mId);
        EmitName(builder, "type");
        builder.String(type.data(), static_cast<rapidjson::SizeType>(type.size()), true);
        EmitName(builder, "startingPx");
        builder.Int(record.mStartingPx);
        EmitName(builder, "digitalPrimitives");
        builder.StartArray();
        for (const DigitalPrimitive& primitive : record.mDigitalPrimitives) {
            EmitPrimitive(builder, primitive);
        }
        builder.EndArray(static_cast<rapidjson::SizeType>(record.mDigitalPrimitives.size()));
        builder.EndObject(4);
    });
}

void DigitalRenderDataFromJson(DigitalRenderData& record, const rapidjson::Value& value) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    record.mId = Detail::Uint64MemberOrZero(object, "id");
    record.mStartingPx = Detail::IntMemberOrZero(object, "startingPx");
    const rapidjson::Value& array = Detail::RequireArray(FindMemberValue(object, "digitalPrimitives"));
    record.mDigitalPrimitives.clear();
    record.mDigitalPrimitives.reserve(array.Size());
    for (const rapidjson::Value& element : array.GetArray()) {
        DigitalPrimitive primitive;
        DigitalPrimitiveFromJson(primitive, element);
        record.mDigitalPrimitives.push_back(primitive);
    }
}

} // namespace Tervan::Graph
