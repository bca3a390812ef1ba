/*
 * Converts a setting value between its variant form and a JSON object that has a type name and a
 * "value" member. Writing picks the name by the variant's alternative, and reading picks the
 * alternative by the name. The names stand in both functions, so a new alternative needs an
 * operator in Writer and a branch with the same name in the reader.
 */
#include "analyzer_node/actions/AnalyzerSettingValue.h"

#include "analyzer_node/detail/AnalyzerJson.h"

#include <stdexcept>

namespace Tervan::Graph {

using namespace AnalyzerJson;

rapidjson::Value AnalyzerSettingValueToJson(const AnalyzerSettingValue& value, JsonAllocator& allocator) {
    struct Writer {
        JsonAllocator& mAllocator;
        rapidjson::Value With(const char* type, rapidjson::Value value) const {
            rapidjson::Value object = ObjectWithType(type, mAllocator);
            // AddMember moves the value into the object and refers to the literal key without
            // copying it.
            object.AddMember("value", value, mAllocator);
            return object;
        }
        rapidjson::Value operator()(const ChannelValue& channel) const {
            // An unset channel is written as a JSON null, so the "value" member is there either
            // way.
            return With("Channel", channel.mValue ? rapidjson::Value(*channel.mValue) : rapidjson::Value());
        }
        rapidjson::Value operator()(const NumberListValue& entry) const {
            return With("NumberList", rapidjson::Value(entry.mValue));
        }
        rapidjson::Value operator()(const IntegerValue& integer) const {
            return With("Integer", rapidjson::Value(integer.mValue));
        }
        rapidjson::Value operator()(const TextValue& text) const {
            return With("Text", StringValue(text.mValue, mAllocator));
        }
        rapidjson::Value operator()(const BoolValue& flag) const { return With("Bool", rapidjson::Value(flag.mValue)); }
    };
    return std::visit(Writer{allocator}, value);
}

AnalyzerSettingValue AnalyzerSettingValueFromJson(const rapidjson::Value& object) {
    const std::string type = TypeMemberOf(object);
    const rapidjson::Value* value = Member(object, "value");
    if (type == "Channel") {
        ChannelValue channel;
        // The lambda fits Uint64FromJson, which takes a pointer, to the reference that
        // OptionalFromJson passes.
        OptionalFromJson(channel.mValue, value,
                         [](uint64_t& out, const rapidjson::Value& json) { Uint64FromJson(out, &json); });
        return channel;
    }
    if (type == "NumberList") {
        NumberListValue entry;
        Uint64FromJson(entry.mValue, value);
        return entry;
    }
    if (type == "Integer") {
        IntegerValue integer;
        Int64FromJson(integer.mValue, value);
        return integer;
    }
    if (type == "Text") {
        TextValue text;
        StringFromJson(text.mValue, value);
        return text;
    }
    if (type == "Bool") {
        BoolValue flag;
        BoolFromJson(flag.mValue, value);
        return flag;
    }
    // The names are compared exactly, case included, and one that matches none throws instead of
    // falling back to some alternative.
    throw std::runtime_error("unknown type");
}

} // namespace Tervan::Graph
