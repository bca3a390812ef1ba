#pragma once

#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace Tervan::Graph {

// The client's value for one analyzer setting; the kind must match the setting's.
struct ChannelValue {
    // The channel index; empty: no channel.
    std::optional<uint64_t> mValue;
    friend bool operator==(const ChannelValue&, const ChannelValue&) = default;
};

struct NumberListValue {
    // The index of the chosen entry in the setting's options, not the number itself.
    uint64_t mValue = 0;
    friend bool operator==(const NumberListValue&, const NumberListValue&) = default;
};

struct IntegerValue {
    int64_t mValue = 0;
    friend bool operator==(const IntegerValue&, const IntegerValue&) = default;
};

struct TextValue {
    std::string mValue;
    friend bool operator==(const TextValue&, const TextValue&) = default;
};

struct BoolValue {
    bool mValue = false;
    friend bool operator==(const BoolValue&, const BoolValue&) = default;
};

// The kinds in the order of their JSON "type" names "Channel", "NumberList", "Integer", "Text", "Bool".
using AnalyzerSettingValue = std::variant<ChannelValue, NumberListValue, IntegerValue, TextValue, BoolValue>;

// {"type": kind name, "value": v}; a Channel value without a channel writes null.
rapidjson::Value AnalyzerSettingValueToJson(const AnalyzerSettingValue& value, JsonAllocator& allocator);
// "type" missing or no string throws "json value is not a string", none of the five names "unknown type"; "value" is
// read as uint64 ("json value is not an uint64_t"), int64 ("... an int64_t"), string or bool ("... an bool"). A
// Channel value that is absent or null gives no channel, an empty object or array channel 0.
AnalyzerSettingValue AnalyzerSettingValueFromJson(const rapidjson::Value& object);

} // namespace Tervan::Graph
