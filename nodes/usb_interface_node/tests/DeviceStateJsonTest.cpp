/*
 * Pins the JSON form of the device state and of the actions that change it, down to member order,
 * number format and error text. State tests build a record and compare its compact JSON as a whole
 * string. Settings and action tests go the other way: they parse a text, run it through a
 * converter and compare the object, or the message of the exception it raised. Small helpers wrap
 * each direction with a fresh converter and registry, so no test depends on another's. One test
 * also checks the sentence that explains a refused device id.
 */
#include "support/JsonTestSupport.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/DeviceAdapterActions.h"
#include "usb_interface_node/DeviceStateJson.h"
#include "usb_interface_node/TervanDeviceState.h"
#include "usb_interface_node/TervanDeviceStateJsonConverter.h"

#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonRefusal.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Names of the records' namespace one by one: a using-directive would reach the files after this one in a batch, where
// the device layer's DeviceType would then be ambiguous.
using Tervan::Graph::SetTervanDeviceSettings;
using Tervan::Graph::SetTervanDeviceSettingsJsonConverter;
using Tervan::Graph::StartCapture;
using Tervan::Graph::StartCaptureJsonConverter;
using Tervan::Graph::StopCapture;
using Tervan::Graph::StopCaptureJsonConverter;
using Tervan::Graph::TervanDeviceState;
using Tervan::Graph::TervanDeviceStateJsonConverter;
using TestSupport::Compact;
using TestSupport::Parse;
namespace DeviceAdapterActions = Tervan::Graph::DeviceAdapterActions;
namespace DeviceStateJson = Tervan::Graph::DeviceStateJson;
using Channel = TervanDeviceState::DeviceChannel;
using ChannelType = TervanDeviceState::ChannelType;
using Settings = TervanDeviceState::ConnectedDevice::Settings;

// Comparing the compact text rather than parsed values makes member order and number format part
// of what is tested.
std::string StateJson(const TervanDeviceState& state) {
    TervanDeviceStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    return Compact(converter.ToJson(state, registry));
}

// The unset capturingDevice and connectingPercentComplete are left out altogether, not written as
// null, while the error and the power override appear even at their defaults.
TEST(DeviceStateJsonTest, ADefaultRecordHoldsOnlyTheDeviceMembers) {
    EXPECT_EQ(StateJson(TervanDeviceState()),
              R"({"type":"Tervan::Graph::TervanDeviceState","connectedDevices":[],"error":"NoError",)"
              R"("overrideUsb2PowerLimit":false})");
}

TEST(DeviceStateJsonTest, ARecordWithADeviceIsWrittenMemberByMemberInOrder) {
    TervanDeviceState state;
    // The highest 64-bit value shows why ids are written as strings: a reader that keeps JSON
    // numbers as doubles would lose digits above 2^53.
    state.capturingDevice = std::numeric_limits<uint64_t>::max();
    state.connectingPercentComplete = 40.0;
    state.error = TervanDeviceState::CaptureError::MultipleErrors;
    state.overrideUsb2PowerLimit = true;
    TervanDeviceState::ConnectedDevice device;
    device.deviceId = 18446744073709551615ULL;
    device.name = "Vantix 4";
    device.deviceType = Tervan::Graph::DeviceType::Vantix4;
    auto& capabilities = device.capabilities;
    // Added out of order: the map lists digital channels before analog ones.
    capabilities.channelCapabilities[{ChannelType::Analog, 0}] = TervanDeviceState::ChannelCapability::Toggleable;
    capabilities.channelCapabilities[{ChannelType::Digital, 1}] =
        TervanDeviceState::ChannelCapability::HardwareDisabled;
    capabilities.channelCapabilities[{ChannelType::Digital, 0}] = TervanDeviceState::ChannelCapability::AlwaysEnabled;
    // One option with both rates, one with analog only, one with neither. An unset rate is left
    // out, so the last is written as {}.
    capabilities.sampleRateOptions = {{1000000.0, 125000.0}, {std::nullopt, 50.0}, {}};
    // Present but empty, which is written as []. The second device below has no list at all, and
    // there the member disappears.
    capabilities.digitalThresholdOptions.emplace();
    capabilities.ledType = TervanDeviceState::LedType::RGB;
    // Analog stands first on purpose: unlike the capabilities map, this list is written in the
    // order it was filled.
    device.settings.enabledChannels = {{ChannelType::Analog, 0}, {ChannelType::Digital, 0}};
    device.settings.sampleRate = {std::nullopt, 125000.0};
    device.settings.digitalThreshold = TervanDeviceState::DigitalThresholdOption{"1.8 Volts"};
    device.settings.led = TervanDeviceState::RgbLed{1, 2, 255};
    // push_back copies the device, so the changes below reach only the second entry.
    state.connectedDevices.push_back(device);
    device.capabilities.digitalThresholdOptions.reset();
    // Fresh settings drop the threshold, whose member is then left out, while sampleRate is still
    // written as an empty object.
    device.settings = Settings{};
    // The LED's own ledType comes from the alternative held here, so this entry says Single
    // although its capabilities still say RGB. The writer does not compare the two.
    device.settings.led = TervanDeviceState::SingleLed{7};
    state.connectedDevices.push_back(device);

    // Both devices share this stretch of text. It ends before digitalThresholdOptions, the first
    // capability in which they differ.
    const std::string channelCapabilities =
        R"("channelCapabilities":[{"type":"Digital","index":0,"capability":"AlwaysEnabled"},)"
        R"({"type":"Digital","index":1,"capability":"HardwareDisabled"},)"
        R"({"type":"Analog","index":0,"capability":"Toggleable"}],)"
        R"("sampleRateOptions":[{"digital":1000000.0,"analog":125000.0},{"analog":50.0},{}],)";
    EXPECT_EQ(StateJson(state),
              R"({"type":"Tervan::Graph::TervanDeviceState","connectedDevices":[)"
              R"({"deviceId":"18446744073709551615","name":"Vantix 4","deviceType":"Vantix4","capabilities":{)" +
                  channelCapabilities +
                  R"("digitalThresholdOptions":[],"ledType":"RGB","isPhysicalDevice":false},)"
                  R"("settings":{"enabledChannels":[{"type":"Analog","index":0},{"type":"Digital","index":0}],)"
                  R"("sampleRate":{"analog":125000.0},"digitalThreshold":{"description":"1.8 Volts"},)"
                  R"("led":{"ledType":"RGB","red":1,"green":2,"blue":255}}},)"
                  R"({"deviceId":"18446744073709551615","name":"Vantix 4","deviceType":"Vantix4","capabilities":{)" +
                  channelCapabilities +
                  R"("ledType":"RGB","isPhysicalDevice":false},)"
                  R"("settings":{"enabledChannels":[],"sampleRate":{},"led":{"ledType":"Single","brightness":7}}}],)"
                  R"("capturingDevice":"18446744073709551615","connectingPercentComplete":40.0,)"
                  R"("error":"MultipleErrors","overrideUsb2PowerLimit":true})");
}

TEST(DeviceStateJsonTest, WritersRefuseValuesOutsideTheirTables) {
    TervanDeviceState state;
    // A value that has no name in the writer's table. The writer must throw rather than put out an
    // empty or numeric error.
    state.error = static_cast<TervanDeviceState::CaptureError>(8);
    EXPECT_EQ(TestSupport::RuntimeErrorMessage([&] { StateJson(state); }), "No such string");
}

// Starts with a channel already in the list, so a reader that appended to it instead of replacing
// it would fail the comparisons. Exceptions pass through to the caller, which the test of
// malformed settings relies on.
Settings ReadSettings(const std::string& text) {
    Settings settings;
    settings.enabledChannels = {{ChannelType::Digital, 9}};
    DeviceStateJson::SettingsFromJson(settings, Parse(text));
    return settings;
}

// A member that is missing or null leaves its optional unset, while an empty object counts as
// present and yields a default value.
TEST(DeviceStateJsonTest, SettingsReadersFollowTheOptionalMemberRule) {
    struct Case {
        std::string mJson;
        Settings mExpected;
    };
    // The same channel twice: the reader keeps duplicates and does not merge them.
    const std::string channels = R"("enabledChannels":[{"type":"Digital","index":3},{"type":"Digital","index":3}])";
    Settings twice;
    twice.enabledChannels = {{ChannelType::Digital, 3}, {ChannelType::Digital, 3}};
    Settings emptyMembers;
    // Expected from "digital":{}, where an empty object in place of a number reads as 0.0 rather
    // than being refused. Likewise an empty threshold object gives a default option, and an empty
    // led object a SingleLed of brightness 0.
    emptyMembers.sampleRate.digital = 0.0;
    emptyMembers.digitalThreshold.emplace();
    emptyMembers.led = TervanDeviceState::SingleLed{0};
    Settings full;
    // Digital comes first, then analog. The text gives 500 without a decimal point, so integers
    // must be accepted as rates.
    full.sampleRate = {500.0, 1.5};
    full.digitalThreshold = TervanDeviceState::DigitalThresholdOption{"3.3+ Volts"};
    full.led = TervanDeviceState::RgbLed{3, 4, 5};
    const std::vector<Case> cases{
        {"{" + channels + R"(,"sampleRate":{},"led":null})", twice},
        {R"({"enabledChannels":[],"sampleRate":{"digital":{}},"digitalThreshold":{},"led":{}})", emptyMembers},
        {R"({"enabledChannels":[],"sampleRate":{"digital":500,"analog":1.5},)"
         R"("digitalThreshold":{"description":"3.3+ Volts"},"led":{"ledType":"RGB","red":3,"green":4,"blue":5}})",
         full},
    };
    for (const Case& readCase : cases) {
        EXPECT_EQ(ReadSettings(readCase.mJson), readCase.mExpected) << readCase.mJson;
    }
}

TEST(DeviceStateJsonTest, MalformedSettingsAreRefusedWithTheirMessages) {
    // A missing required member is reported as one of the wrong type: without enabledChannels the
    // message is about an array, without sampleRate about an object. Names are matched with their
    // case, so "digital" and "Rgb" are refused. An index of 1.5 is refused too, not rounded.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"sampleRate":{}})", "json value is not an array"},
        {R"({"enabledChannels":[]})", "json value is not an object"},
        {R"({"enabledChannels":[{"type":"digital","index":0}],"sampleRate":{}})", "No such value"},
        {R"({"enabledChannels":[["Digital",0]],"sampleRate":{}})", "json value is not an object"},
        {R"({"enabledChannels":[{"index":0}],"sampleRate":{}})", "json value is not a string"},
        {R"({"enabledChannels":[{"type":"Analog","index":1.5}],"sampleRate":{}})", "json value is not an int"},
        {R"({"enabledChannels":[],"sampleRate":{"analog":"fast"}})", "json value is not a double"},
        {R"({"enabledChannels":[],"sampleRate":{},"led":{"ledType":"Rgb"}})", "unknown LED variant in JSON"},
        {R"({"enabledChannels":[],"sampleRate":{},"led":{"ledType":"Single","brightness":"x"}})",
         "json value is not an uint8_t"},
    };
    for (const auto& [json, message] : cases) {
        EXPECT_EQ(TestSupport::RuntimeErrorMessage([&] { ReadSettings(json); }), message) << json;
    }
}

// --- Actions ---------------------------------------------------------------------------------------------------------

template <typename Converter>
std::unique_ptr<Tervan::ConvertableObject> Read(const std::string& text) {
    // The caller names the converter; the result comes back as the common base, to be cast to the
    // action it should be.
    Converter converter;
    Tervan::ConverterRegistry registry;
    return converter.FromJson(Parse(text), registry);
}

// Finds the converter from the action's type, where Read takes the converter itself. Ownership
// passes from the base pointer to the typed one that is returned.
template <typename Action>
std::unique_ptr<Action> ReadAs(const std::string& text) {
    auto object = Read<Tervan::ToFromJsonConverter<Action>>(text);
    return std::unique_ptr<Action>(dynamic_cast<Action*>(object.release()));
}

// Counterpart of ReadAs, for comparing an action's text after a round trip.
template <typename Action>
std::string Write(const Action& action) {
    Tervan::ToFromJsonConverter<Action> converter;
    Tervan::ConverterRegistry registry;
    return Compact(converter.ToJson(action, registry));
}

TEST(DeviceStateJsonTest, StartCaptureReadsItsIdAsStoullDoes) {
    // The cast to a reference throws std::bad_cast if the converter made another type. The id is
    // returned by value, as the object that holds it is gone once the statement ends.
    const auto id = [](const std::string& text) {
        return dynamic_cast<StartCapture&>(*Read<StartCaptureJsonConverter>(text)).deviceId;
    };
    EXPECT_EQ(id(R"({"type":"Tervan::Graph::StartCapture","deviceId":"42"})"), 42u);
    // Leading blanks are skipped and reading stops at the first character that is no digit, so
    // this gives 42.
    EXPECT_EQ(id(R"({"deviceId":" 42abc"})"), 42u);
    EXPECT_EQ(id(R"({"deviceId":"18446744073709551615"})"), 18446744073709551615ULL);
    // A sign is taken: "-1" wraps to the highest id.
    EXPECT_EQ(id(R"({"deviceId":"+1000003"})"), 1000003u);
    EXPECT_EQ(id(R"({"deviceId":"-1"})"), 18446744073709551615ULL);
    TestSupport::ExpectThrows<std::invalid_argument>([&] { id(R"({"deviceId":"abc"})"); }, "stoull", "letters");
    // 18446744073709551616 is 2^64, one more than the highest id accepted above.
    TestSupport::ExpectThrows<std::out_of_range>([&] { id(R"({"deviceId":"18446744073709551616"})"); }, "stoull",
                                                 "above 64 bits");
    // A bare number is refused even when it would fit: only a string is taken as an id.
    EXPECT_EQ(TestSupport::RuntimeErrorMessage([&] { id(R"({"deviceId":42})"); }), "json value is not a string");
    // StopCapture needs nothing from the text: neither the foreign type name nor the extra
    // deviceId is objected to.
    EXPECT_NE(dynamic_cast<StopCapture*>(Read<StopCaptureJsonConverter>(R"({"type":"x","deviceId":"1"})").get()),
              nullptr);
}

// The refusal keeps the conversion's own message; the line that explains it says why the id was not taken.
TEST(DeviceStateJsonTest, ARefusedDeviceIdIsExplainedByWhatItLacks) {
    const std::string digits = "a device id: a string that begins with decimal digits";
    const std::string range =
        "a device id: a number of no more digits than 64 bits hold (18446744073709551615 at most)";
    struct Case {
        std::string id;
        std::string expected;
    };
    // The first three have no digit to start from, a lone sign included. The others have digits
    // but too many for 64 bits, and a minus sign does not change that.
    const std::vector<Case> cases = {
        {"abc", digits},
        {"", digits},
        {"-", digits},
        {"18446744073709551616", range},
        {"99999999999999999999", range},
        {"-99999999999999999999", range},
    };
    for (const Case& c : cases) {
        // Clears what an earlier refusal left behind, so the explanation below can only come from
        // this case.
        Tervan::JsonRefusal::Forget();
        // Kept in a variable because Explain needs the same document after the throw, to name the
        // refused value by its path.
        const rapidjson::Document document = Parse(R"({"deviceId":")" + c.id + R"("})");
        try {
            DeviceStateJson::DeviceIdFromJson(&document["deviceId"]);
            // Without this, an id that was wrongly accepted would pass unnoticed, as the checks
            // are in the handler.
            ADD_FAILURE() << c.id << ": taken";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "stoull") << c.id;
            // With no explanation the comparison fails showing "no line", instead of reading an
            // empty optional.
            EXPECT_EQ(Tervan::JsonRefusal::Explain(document, error).value_or("no line"),
                      "json value at /deviceId: expected " + c.expected + ", found the string \"" + c.id + "\"");
        }
    }
}

TEST(DeviceStateJsonTest, SetTervanDeviceSettingsReadsTheSettingsBeforeTheId) {
    const auto read = [](const std::string& text) {
        auto object = Read<SetTervanDeviceSettingsJsonConverter>(text);
        // Moved out into a value, since the converted object is destroyed when the lambda returns.
        return std::move(dynamic_cast<SetTervanDeviceSettings&>(*object));
    };
    const auto action = read(R"({"deviceId":"7","settings":{"enabledChannels":[{"type":"Analog","index":2}],)"
                             R"("sampleRate":{"digital":1000000}}})");
    EXPECT_EQ(action.deviceId, 7u);
    EXPECT_EQ(action.settings.enabledChannels, (std::vector<Channel>{{ChannelType::Analog, 2}}));
    EXPECT_EQ(action.settings.sampleRate.digital, 1000000.0);
    EXPECT_EQ(TestSupport::RuntimeErrorMessage(
                  [&] { read(R"({"settings":{"enabledChannels":[],"sampleRate":{}}})"); }),
              "json value is not a string");
    // Both members are wrong here: the id is a number and enabledChannels is missing. The message
    // is the one about the array, which shows that the settings are read first.
    EXPECT_EQ(TestSupport::RuntimeErrorMessage([&] { read(R"({"deviceId":5,"settings":{"sampleRate":{}}})"); }),
              "json value is not an array");
    EXPECT_EQ(TestSupport::RuntimeErrorMessage([&] { read(R"({"deviceId":"5"})"); }), "json value is not an object");
}

TEST(DeviceStateJsonTest, DeviceAdapterActionsReadAndWriteTheirMembers) {
    // The text leaves analog out, yet the action writes it back as null, and ahead of digital. The
    // settings writer leaves an unset rate out instead.
    const auto rate = ReadAs<DeviceAdapterActions::SetSampleRate>(R"({"deviceId":"1","digital":500})");
    EXPECT_EQ(rate->digital, 500.0);
    EXPECT_FALSE(rate->analog.has_value());
    EXPECT_EQ(Write(*rate),
              R"({"type":"Tervan::Graph::DeviceAdapterActions::SetSampleRate","deviceId":"1","analog":null,)"
              R"("digital":500.0})");

    const auto channel = ReadAs<DeviceAdapterActions::EnableChannel>(
        R"({"deviceId":"3","channel":{"type":"Analog","index":2},"enabled":true})");
    EXPECT_EQ(channel->deviceId, 3u);
    EXPECT_EQ(channel->channel, (Channel{ChannelType::Analog, 2}));
    EXPECT_TRUE(channel->enabled);
    EXPECT_EQ(Write(*channel), R"({"type":"Tervan::Graph::DeviceAdapterActions::EnableChannel","deviceId":"3",)"
                               R"("channel":{"type":"Analog","index":2},"enabled":true})");

    const auto threshold = ReadAs<DeviceAdapterActions::SetDigitalVoltageThreshold>(
        R"({"deviceId":"9","thresholdDescription":"1.8 Volts"})");
    EXPECT_EQ(Write(*threshold), R"({"type":"Tervan::Graph::DeviceAdapterActions::SetDigitalVoltageThreshold",)"
                                 R"("deviceId":"9","thresholdDescription":"1.8 Volts"})");

    // The LED's members lie flat beside deviceId, not in an object of their own as in the
    // settings. 255 is the highest brightness a uint8_t holds.
    const auto single = ReadAs<DeviceAdapterActions::SetLed>(R"({"deviceId":"7","ledType":"Single","brightness":255})");
    EXPECT_EQ(single->led, TervanDeviceState::LedSetting(TervanDeviceState::SingleLed{255}));
    const auto rgb = ReadAs<DeviceAdapterActions::SetLed>(R"({"deviceId":"7","ledType":"RGB","red":1,"green":2,"blue":3})");
    EXPECT_EQ(Write(*rgb), R"({"type":"Tervan::Graph::DeviceAdapterActions::SetLed","deviceId":"7","ledType":"RGB",)"
                           R"("red":1,"green":2,"blue":3})");

    // This action carries no deviceId, neither when read nor when written.
    const auto power = ReadAs<DeviceAdapterActions::SetOverrideUsb2PowerLimit>(R"({"overrideUsb2PowerLimit":true})");
    EXPECT_EQ(Write(*power),
              R"({"type":"Tervan::Graph::DeviceAdapterActions::SetOverrideUsb2PowerLimit","overrideUsb2PowerLimit":true})");
}

TEST(DeviceStateJsonTest, DeviceAdapterActionsRefuseMalformedMembers) {
    // No value is coerced: 1 is not taken for true, nor true for a rate. An unknown LED type is
    // quoted in the message here, unlike in the settings reader's refusal.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[] { ReadAs<DeviceAdapterActions::SetLed>(R"({"deviceId":"7","ledType":"rgb"})"); }, "Invalid LED type: rgb"},
        {[] { ReadAs<DeviceAdapterActions::EnableChannel>(R"({"deviceId":"3","channel":{"type":"Analog","index":2},)"
                                                          R"("enabled":1})"); },
         "json value is not an bool"},
        {[] { ReadAs<DeviceAdapterActions::EnableChannel>(R"({"deviceId":"3","enabled":true})"); },
         "json value is not an object"},
        {[] { ReadAs<DeviceAdapterActions::SetDigitalVoltageThreshold>(R"({"deviceId":"3"})"); },
         "json value is not a string"},
        {[] { ReadAs<DeviceAdapterActions::SetSampleRate>(R"({"deviceId":"3","analog":true})"); },
         "json value is not a double"},
    };
    for (const auto& [read, message] : cases) {
        EXPECT_EQ(TestSupport::RuntimeErrorMessage(read), message);
    }
}

} // namespace
