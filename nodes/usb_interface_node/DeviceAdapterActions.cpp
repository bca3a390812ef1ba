/*
 * Carries the device adapter actions to JSON and back. ToValue opens an object with the action's
 * type name and adds its fields; FromValue reads the fields back under the same member names, so a
 * name must change in both places at once. FromValue fills an existing action in place, one field
 * after another, so an exception part-way leaves the earlier fields already overwritten.
 */
#include "usb_interface_node/DeviceAdapterActions.h"

#include "usb_interface_node/DeviceStateJson.h"

#include <stdexcept>
#include <utility>

namespace Tervan::Graph::DeviceAdapterActions {

namespace {

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    return FindMemberValue(object, name);
}

// Begins each ToValue result. The type name is copied into the allocator, so the object does not
// depend on the TypeId's string, but it must not outlive the allocator. The key "type" is a
// literal and is only referenced.
rapidjson::Value Start(::Tervan::TypeId type, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    const std::string& name = type.GetName();
    object.AddMember("type", rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                     allocator);
    return object;
}

// An empty optional becomes JSON null instead of a missing member, so both rates appear in the
// output: with only digital set to 1000000, "analog" is null and "digital" is the number.
rapidjson::Value OptionalNumber(const std::optional<double>& number) {
    return number ? rapidjson::Value(*number) : rapidjson::Value(rapidjson::kNullType);
}

} // namespace

// Start writes the names of these ids into the JSON, so changing a string here changes what a
// reader of that JSON sees.
TERVAN_DEFINE_TYPE_ID(SetSampleRate, "Tervan::Graph::DeviceAdapterActions::SetSampleRate")
TERVAN_DEFINE_TYPE_ID(EnableChannel, "Tervan::Graph::DeviceAdapterActions::EnableChannel")
TERVAN_DEFINE_TYPE_ID(SetDigitalVoltageThreshold, "Tervan::Graph::DeviceAdapterActions::SetDigitalVoltageThreshold")
TERVAN_DEFINE_TYPE_ID(SetLed, "Tervan::Graph::DeviceAdapterActions::SetLed")
TERVAN_DEFINE_TYPE_ID(SetOverrideUsb2PowerLimit, "Tervan::Graph::DeviceAdapterActions::SetOverrideUsb2PowerLimit")

SetSampleRate::SetSampleRate() : Redux::Action(TypeId()) {}

// Digital comes before analog here, while the JSON lists analog first. Both have the same type, so
// swapped arguments would still compile.
SetSampleRate::SetSampleRate(UsbDeviceId id, std::optional<double> digitalRate, std::optional<double> analogRate)
    : Redux::Action(TypeId()), deviceId(id), digital(digitalRate), analog(analogRate) {}

void SetSampleRate::FromValue(const rapidjson::Value& value) {
    deviceId = DeviceStateJson::DeviceIdFromJson(Member(value, "deviceId"));
    DeviceStateJson::OptionalRateFromJson(analog, Member(value, "analog"));
    DeviceStateJson::OptionalRateFromJson(digital, Member(value, "digital"));
}

rapidjson::Value SetSampleRate::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Start(TypeId(), allocator);
    object.AddMember("deviceId", DeviceStateJson::DeviceIdToJson(deviceId, allocator), allocator);
    object.AddMember("analog", OptionalNumber(analog), allocator);
    object.AddMember("digital", OptionalNumber(digital), allocator);
    return object;
}

EnableChannel::EnableChannel() : Redux::Action(TypeId()) {}

EnableChannel::EnableChannel(UsbDeviceId id, TervanDeviceState::DeviceChannel deviceChannel, bool enable)
    : Redux::Action(TypeId()), deviceId(id), enabled(enable), channel(deviceChannel) {}

// The channel is read before the flag, so a channel that is refused leaves `enabled` as it was.
void EnableChannel::FromValue(const rapidjson::Value& value) {
    deviceId = DeviceStateJson::DeviceIdFromJson(Member(value, "deviceId"));
    DeviceStateJson::DeviceChannelFromJson(channel, Member(value, "channel"));
    BoolFromJson(enabled, Member(value, "enabled"));
}

rapidjson::Value EnableChannel::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Start(TypeId(), allocator);
    object.AddMember("deviceId", DeviceStateJson::DeviceIdToJson(deviceId, allocator), allocator);
    object.AddMember("channel", DeviceStateJson::DeviceChannelToJson(channel, allocator), allocator);
    object.AddMember("enabled", enabled, allocator);
    return object;
}

SetDigitalVoltageThreshold::SetDigitalVoltageThreshold() : Redux::Action(TypeId()) {}

// Taken by value and moved, so a caller that passes a temporary pays for no copy of the text.
SetDigitalVoltageThreshold::SetDigitalVoltageThreshold(UsbDeviceId id, std::string description)
    : Redux::Action(TypeId()), deviceId(id), thresholdDescription(std::move(description)) {}

void SetDigitalVoltageThreshold::FromValue(const rapidjson::Value& value) {
    deviceId = DeviceStateJson::DeviceIdFromJson(Member(value, "deviceId"));
    StringFromJson(thresholdDescription, Member(value, "thresholdDescription"));
}

rapidjson::Value SetDigitalVoltageThreshold::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Start(TypeId(), allocator);
    object.AddMember("deviceId", DeviceStateJson::DeviceIdToJson(deviceId, allocator), allocator);
    // The length is passed explicitly, so a zero byte inside the text does not cut it short. The
    // allocator gets its own copy, and the action may be changed or destroyed while the JSON lives
    // on.
    object.AddMember("thresholdDescription",
                     rapidjson::Value(thresholdDescription.c_str(),
                                      static_cast<rapidjson::SizeType>(thresholdDescription.size()), allocator),
                     allocator);
    return object;
}

SetLed::SetLed() : Redux::Action(TypeId()) {}

SetLed::SetLed(UsbDeviceId id, TervanDeviceState::LedSetting setting)
    : Redux::Action(TypeId()), deviceId(id), led(setting) {}

// "ledType" decides which members are read: {"ledType": "RGB", "red": 255, "green": 0, "blue": 16}
// reads the three colours and ignores any "brightness", while "Single" reads only "brightness".
void SetLed::FromValue(const rapidjson::Value& value) {
    deviceId = DeviceStateJson::DeviceIdFromJson(Member(value, "deviceId"));
    std::string kind;
    StringFromJson(kind, Member(value, "ledType"));
    // The match is exact, so "rgb" is refused like any unknown kind. The colours gather in a local
    // and reach `led` only when all three are read, so a failure never leaves a mix of old and new
    // colours.
    if (kind == "RGB") {
        TervanDeviceState::RgbLed rgb;
        Uint8FromJson(rgb.red, Member(value, "red"));
        Uint8FromJson(rgb.green, Member(value, "green"));
        Uint8FromJson(rgb.blue, Member(value, "blue"));
        led = rgb;
    } else if (kind == "Single") {
        TervanDeviceState::SingleLed single;
        Uint8FromJson(single.brightness, Member(value, "brightness"));
        led = single;
    } else {
        throw std::runtime_error("Invalid LED type: " + kind);
    }
}

rapidjson::Value SetLed::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Start(TypeId(), allocator);
    object.AddMember("deviceId", DeviceStateJson::DeviceIdToJson(deviceId, allocator), allocator);
    // For the action to survive a round trip, these members must include "ledType" and the value
    // names that FromValue reads.
    DeviceStateJson::AddLedMembers(object, led, allocator);
    return object;
}

SetOverrideUsb2PowerLimit::SetOverrideUsb2PowerLimit() : Redux::Action(TypeId()) {}

SetOverrideUsb2PowerLimit::SetOverrideUsb2PowerLimit(bool overrideLimit)
    : Redux::Action(TypeId()), overrideUsb2PowerLimit(overrideLimit) {}

// Reads no "deviceId": the action has a single flag and names no device.
void SetOverrideUsb2PowerLimit::FromValue(const rapidjson::Value& value) {
    BoolFromJson(overrideUsb2PowerLimit, Member(value, "overrideUsb2PowerLimit"));
}

rapidjson::Value SetOverrideUsb2PowerLimit::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Start(TypeId(), allocator);
    object.AddMember("overrideUsb2PowerLimit", overrideUsb2PowerLimit, allocator);
    return object;
}

} // namespace Tervan::Graph::DeviceAdapterActions
