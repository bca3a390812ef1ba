/*
 * Builds the JSON form of the device state record and reads the client's settings, channels, rates
 * and device ids back into it. StateToJson walks the connected devices; for each one the
 * capabilities and settings are built by smaller converters that the action code can share. One
 * allocator, owned by the document being built, is passed down through the writers, so a value
 * must not outlive that document. The readers write straight into the caller's object and report a
 * refused value by throwing, so members read before the throw keep their new values.
 */
#include "usb_interface_node/DeviceStateJson.h"

#include "tervan_base/json/JsonRefusal.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace Tervan::Graph::DeviceStateJson {

namespace {

using ConnectedDevice = TervanDeviceState::ConnectedDevice;

// Passing the allocator makes RapidJSON copy the characters, so the source string may go away
// before the document does.
rapidjson::Value Text(std::string_view text, JsonAllocator& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    return FindMemberValue(object, name);
}

// An absent member (null pointer) and a value of another kind are refused alike, so callers can
// use the returned reference without a further test.
const rapidjson::Value& RequireObject(const rapidjson::Value* value) {
    if (value == nullptr || !value->IsObject()) {
        throw std::runtime_error("json value is not an object");
    }
    return *value;
}

rapidjson::Value CapabilitiesToJson(const ConnectedDevice::Capabilities& capabilities, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    rapidjson::Value channels(rapidjson::kArrayType);
    // The map sorts by type and then index, so digital 0, digital 1 and analog 0 are written in
    // that order.
    for (const auto& [channel, capability] : capabilities.channelCapabilities) {
        rapidjson::Value entry = DeviceChannelToJson(channel, allocator);
        // The entry already holds "type" and "index"; the capability joins them in the same object
        // instead of wrapping it.
        entry.AddMember("capability", Text(NameOf(capability), allocator), allocator);
        channels.PushBack(entry, allocator);
    }
    // AddMember moves the array into the object and leaves `channels` null, so it has to be filled
    // before this line.
    object.AddMember("channelCapabilities", channels, allocator);
    rapidjson::Value rates(rapidjson::kArrayType);
    for (const auto& rate : capabilities.sampleRateOptions) {
        rates.PushBack(SampleRateSettingToJson(rate, allocator), allocator);
    }
    object.AddMember("sampleRateOptions", rates, allocator);
    // Unset options leave the member out, while a list that is set but empty is written as [].
    if (capabilities.digitalThresholdOptions) {
        rapidjson::Value thresholds(rapidjson::kArrayType);
        for (const auto& threshold : *capabilities.digitalThresholdOptions) {
            rapidjson::Value option(rapidjson::kObjectType);
            option.AddMember("description", Text(threshold.description, allocator), allocator);
            thresholds.PushBack(option, allocator);
        }
        object.AddMember("digitalThresholdOptions", thresholds, allocator);
    }
    object.AddMember("ledType", Text(NameOf(capabilities.ledType), allocator), allocator);
    object.AddMember("isPhysicalDevice", capabilities.isPhysicalDevice, allocator);
    return object;
}

// An enumerator without a name makes NameOf throw, which ends the whole StateToJson call; the
// device is not skipped.
rapidjson::Value DeviceToJson(const ConnectedDevice& device, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("deviceId", DeviceIdToJson(device.deviceId, allocator), allocator);
    object.AddMember("name", Text(device.name, allocator), allocator);
    const auto deviceType = static_cast<int64_t>(device.deviceType);
    // The graph's own names list the unknown model as "Unknown = 0"; this record calls it "Unknown".
    object.AddMember(
        "deviceType",
        Text(deviceType == 0 ? std::string_view("Unknown") : NameOf(device.deviceType), allocator),
        allocator);
    object.AddMember("capabilities", CapabilitiesToJson(device.capabilities, allocator), allocator);
    object.AddMember("settings", SettingsToJson(device.settings, allocator), allocator);
    return object;
}

// Each alternative is filled in a local and assigned last, so a refused brightness or colour
// leaves `led` as it was.
void LedFromJson(TervanDeviceState::LedSetting& led, const rapidjson::Value& value) {
    std::string kind;
    StringFromJson(kind, Member(value, "ledType"));
    if (kind == "Single") {
        TervanDeviceState::SingleLed single;
        Uint8FromJson(single.brightness, Member(value, "brightness"));
        led = single;
    } else if (kind == "RGB") {
        TervanDeviceState::RgbLed rgb;
        Uint8FromJson(rgb.red, Member(value, "red"));
        Uint8FromJson(rgb.green, Member(value, "green"));
        Uint8FromJson(rgb.blue, Member(value, "blue"));
        led = rgb;
    } else {
        // The match is on exact text: "rgb" is refused, and so is "None", although LedType has
        // that name.
        throw std::runtime_error("unknown LED variant in JSON");
    }
}

} // namespace

// Text keeps all 64 bits: a reader that holds JSON numbers as doubles would turn 9007199254740993
// into 9007199254740992.
rapidjson::Value DeviceIdToJson(UsbDeviceId id, JsonAllocator& allocator) {
    return Text(std::to_string(id), allocator);
}

UsbDeviceId DeviceIdFromJson(const rapidjson::Value* value) {
    // std::stoull reads the digits at the start of the text and stops at the first other character.
    constexpr const char* kInRange =
        "a device id: a number of no more digits than 64 bits hold (18446744073709551615 "
        "at most)";
    constexpr const char* kExpected = "a device id: a string that begins with decimal digits";
    if (value == nullptr || !value->IsString()) {
        JsonRefusal::Refuse(value, kExpected, "json value is not a string");
    }
    // The copy ends at the first zero character, so an id text with one inside is read only up to
    // it.
    const std::string text = value->GetString();
    try {
        // 18446744073709551615 still converts; 18446744073709551616 is one too many and throws
        // std::out_of_range.
        return std::stoull(text, nullptr, 10);
    } catch (const std::out_of_range&) {
        // Refused as "stoull" like text without digits; only the note says why.
        JsonRefusal::Note(value, kInRange, "stoull");
        throw;
    } catch (const std::invalid_argument&) {
        JsonRefusal::Note(value, kExpected, "stoull");
        // Rethrowing without an operand keeps the std::invalid_argument that std::stoull threw,
        // for callers that tell the exception types apart.
        throw;
    }
}

rapidjson::Value DeviceChannelToJson(const TervanDeviceState::DeviceChannel& channel, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", Text(NameOf(channel.type), allocator), allocator);
    object.AddMember("index", channel.index, allocator);
    return object;
}

void DeviceChannelFromJson(TervanDeviceState::DeviceChannel& channel, const rapidjson::Value* value) {
    const rapidjson::Value& object = RequireObject(value);
    // The type is stored before the index is read, so a refused index leaves the channel with its
    // new type and old index.
    channel.type = ValueOf<TervanDeviceState::ChannelType>(Member(object, "type"));
    IntFromJson(channel.index, Member(object, "index"));
}

// A setting with neither rate becomes {}, which SettingsFromJson reads back as two unset rates.
rapidjson::Value SampleRateSettingToJson(const TervanDeviceState::SampleRateSetting& rate, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    if (rate.digital) {
        object.AddMember("digital", *rate.digital, allocator);
    }
    if (rate.analog) {
        object.AddMember("analog", *rate.analog, allocator);
    }
    return object;
}

void AddLedMembers(rapidjson::Value& object, const TervanDeviceState::LedSetting& led, JsonAllocator& allocator) {
    // Tested before std::visit, which would throw std::bad_variant_access for such a variant
    // instead of this error.
    if (led.valueless_by_exception()) {
        throw std::runtime_error("Unexpected index");
    }
    std::visit(
        [&](const auto& setting) {
            using Setting = std::decay_t<decltype(setting)>;
            // The else branch takes whatever is not SingleLed. A third alternative in LedSetting
            // would land there and be written as "RGB", or fail to compile if it lacks the three
            // colours.
            if constexpr (std::is_same_v<Setting, TervanDeviceState::SingleLed>) {
                // RapidJSON refers to a string literal without copying it, which holds because
                // literals live as long as the program.
                object.AddMember("ledType", "Single", allocator);
                object.AddMember("brightness", setting.brightness, allocator);
            } else {
                object.AddMember("ledType", "RGB", allocator);
                object.AddMember("red", setting.red, allocator);
                object.AddMember("green", setting.green, allocator);
                object.AddMember("blue", setting.blue, allocator);
            }
        },
        led);
}

rapidjson::Value LedSettingToJson(const TervanDeviceState::LedSetting& led, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    AddLedMembers(object, led, allocator);
    return object;
}

void OptionalRateFromJson(std::optional<double>& rate, const rapidjson::Value* value) {
    OptionalFromJson(rate, value, [](double& out, const rapidjson::Value& number) { DoubleFromJson(out, &number); });
}

// Callers that need the old settings intact after a refusal should read into a fresh object and
// assign it afterwards.
void SettingsFromJson(ConnectedDevice::Settings& settings, const rapidjson::Value& value) {
    const rapidjson::Value* channels = Member(value, "enabledChannels");
    if (channels == nullptr || !channels->IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    // Cleared only once the value is known to be an array, so a missing or wrong member leaves the
    // old list. An empty array then means no enabled channels.
    settings.enabledChannels.clear();
    for (const auto& element : channels->GetArray()) {
        TervanDeviceState::DeviceChannel channel;
        DeviceChannelFromJson(channel, &element);
        // Channels keep the order in which they were sent, and repeated ones are kept too.
        settings.enabledChannels.push_back(channel);
    }
    // The object is required even when both rates are unset; {} is enough.
    const rapidjson::Value& rate = RequireObject(Member(value, "sampleRate"));
    OptionalRateFromJson(settings.sampleRate.digital, Member(rate, "digital"));
    OptionalRateFromJson(settings.sampleRate.analog, Member(rate, "analog"));
    OptionalFromJson(settings.digitalThreshold,
                     Member(value, "digitalThreshold"),
                     [](TervanDeviceState::DigitalThresholdOption& threshold, const rapidjson::Value& object) {
                         StringFromJson(threshold.description, Member(object, "description"));
                     });
    // For an empty object LedFromJson is not called: "led": {} gives the variant's first
    // alternative, a SingleLed of brightness 0, whereas null unsets the LED.
    OptionalFromJson(settings.led, Member(value, "led"), LedFromJson);
}

rapidjson::Value SettingsToJson(const ConnectedDevice::Settings& settings, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    rapidjson::Value channels(rapidjson::kArrayType);
    for (const auto& channel : settings.enabledChannels) {
        channels.PushBack(DeviceChannelToJson(channel, allocator), allocator);
    }
    object.AddMember("enabledChannels", channels, allocator);
    // Written even without any rate, since SettingsFromJson refuses settings that lack this
    // object; the two optional members below may be absent.
    object.AddMember("sampleRate", SampleRateSettingToJson(settings.sampleRate, allocator), allocator);
    if (settings.digitalThreshold) {
        rapidjson::Value threshold(rapidjson::kObjectType);
        threshold.AddMember("description", Text(settings.digitalThreshold->description, allocator), allocator);
        object.AddMember("digitalThreshold", threshold, allocator);
    }
    if (settings.led) {
        object.AddMember("led", LedSettingToJson(*settings.led, allocator), allocator);
    }
    return object;
}

// The returned document takes its allocator along, so the values built here stay valid in the
// caller's hands.
rapidjson::Document StateToJson(const TervanDeviceState& state) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", Text(TervanDeviceState::TypeId().GetName(), allocator), allocator);
    rapidjson::Value devices(rapidjson::kArrayType);
    for (const auto& device : state.connectedDevices) {
        devices.PushBack(DeviceToJson(device, allocator), allocator);
    }
    document.AddMember("connectedDevices", devices, allocator);
    if (state.capturingDevice) {
        document.AddMember("capturingDevice", DeviceIdToJson(*state.capturingDevice, allocator), allocator);
    }
    if (state.captureNumber) {
        document.AddMember("captureNumber", rapidjson::Value(*state.captureNumber), allocator);
    }
    // The test asks whether a value is set, not whether it is zero: a progress of 0.0 is still
    // written.
    if (state.connectingPercentComplete) {
        document.AddMember("connectingPercentComplete", *state.connectingPercentComplete, allocator);
    }
    document.AddMember("error", Text(NameOf(state.error), allocator), allocator);
    document.AddMember("overrideUsb2PowerLimit", state.overrideUsb2PowerLimit, allocator);
    return document;
}

} // namespace Tervan::Graph::DeviceStateJson
