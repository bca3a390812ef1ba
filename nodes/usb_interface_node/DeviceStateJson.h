#pragma once

#include "usb_interface_node/TervanDeviceState.h"

#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The JSON pieces of the capture interface node's state and actions. Enumerations travel by name; device ids as
// decimal strings; optional members are left out when unset.
namespace Tervan::Graph::DeviceStateJson {

// The name of an enumerator; a value outside the table throws std::runtime_error "No such string".
template <typename Enum>
std::string_view NameOf(Enum value) {
    const auto name = FindEnumeratorName(value);
    if (!name) {
        throw std::runtime_error("No such string");
    }
    return *name;
}

// The enumerator of a JSON string (exact text); another text throws std::runtime_error "No such value".
template <typename Enum>
Enum ValueOf(const rapidjson::Value* value) {
    std::string text;
    StringFromJson(text, value);
    const auto found = FindEnumeratorValue<Enum>(text);
    if (!found) {
        throw std::runtime_error("No such value");
    }
    return *found;
}

// The id as a decimal string.
rapidjson::Value DeviceIdToJson(UsbDeviceId id, JsonAllocator& allocator);
// A JSON string holding a decimal id, converted as std::stoull does (leading blanks skipped, a sign taken, "-1" being
// 2^64 - 1, trailing text ignored): "json value is not a string", std::invalid_argument or std::out_of_range "stoull",
// the refusal's note saying which.
UsbDeviceId DeviceIdFromJson(const rapidjson::Value* value);

rapidjson::Value DeviceChannelToJson(const TervanDeviceState::DeviceChannel& channel, JsonAllocator& allocator);
// An object {"type": "Digital" or "Analog", "index": int}; another value throws "json value is not an object".
void DeviceChannelFromJson(TervanDeviceState::DeviceChannel& channel, const rapidjson::Value* value);

rapidjson::Value SampleRateSettingToJson(const TervanDeviceState::SampleRateSetting& rate, JsonAllocator& allocator);
// An LED object: "ledType" then "brightness", or "red", "green", "blue". A variant without an alternative throws
// "Unexpected index".
rapidjson::Value LedSettingToJson(const TervanDeviceState::LedSetting& led, JsonAllocator& allocator);
// Adds the members of an LED setting after "ledType" to an object being built.
void AddLedMembers(rapidjson::Value& object, const TervanDeviceState::LedSetting& led, JsonAllocator& allocator);

// The optional-member rule of the readers: absent or null leaves `member` unset; any other value sets it to its
// default and, unless the value is an empty object or array, reads it with `read`.
template <typename T, typename Read>
void OptionalFromJson(std::optional<T>& member, const rapidjson::Value* value, Read&& read) {
    if (value == nullptr || value->IsNull()) {
        member.reset();
        return;
    }
    member.emplace();
    const bool empty = (value->IsObject() && value->MemberCount() == 0) || (value->IsArray() && value->Empty());
    if (!empty) {
        read(*member, *value);
    }
}

// A rate read by the optional rule: any JSON number.
void OptionalRateFromJson(std::optional<double>& rate, const rapidjson::Value* value);

// A device's settings object as the client sends it: "enabledChannels" (an array, "json value is not an array"),
// "sampleRate" (an object, "json value is not an object"), then the optional "digitalThreshold" and "led".
void SettingsFromJson(TervanDeviceState::ConnectedDevice::Settings& settings, const rapidjson::Value& value);
rapidjson::Value SettingsToJson(const TervanDeviceState::ConnectedDevice::Settings& settings, JsonAllocator& allocator);

// The whole record, as the client reads it: no member of the node state part.
rapidjson::Document StateToJson(const TervanDeviceState& state);

} // namespace Tervan::Graph::DeviceStateJson
