/*
 * Exercises the responsiveness test against an emulated device: which endpoint layouts it accepts,
 * how often it probes, and which models it reseeds. The layout and retry tests go through
 * Responsiveness, which runs a whole Init and turns the outcome into text; the others call
 * IsDeviceResponsive or ProbeDevice directly. Faults are planted in the emulated device before the
 * exchange they should disturb, and its counters are read back through WithState.
 */
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/usb/DeviceResponsiveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Failure texts are compared in full, including the prefix that what() puts in front. The unplug
// text is different: it reaches the user through the message callback, not through the exception.
const char kCountText[] =
    "Recoverable Exception: Endpoint count is not 4.  The device is likely programmed with firmware from a different "
    "version and must be reconnected.";
const char kIncorrectText[] = "Recoverable Exception: Device failed 'IsDeviceResponsive' test; incorrect endpoints";
const char kStreamWriteText[] = "Recoverable Exception: Detected a stream write EP on a 3 EP device";
const char kUnresponsiveText[] = "Recoverable Exception: Device is not responsive, please reconnect the device.";
const char kUnplugText[] = "Please unplug, and then reconnect your device";

// Collects what the device layer tells the user while it lives.
class MessageRecorder {
public:
    MessageRecorder() {
        // The callback is global and the lambda captures this, so the destructor has to clear it,
        // or a later message would write into a destroyed recorder.
        gDeviceMessageCallback.Set([this](const std::string& text) { mMessages.push_back(text); });
    }
    ~MessageRecorder() { gDeviceMessageCallback.Set(nullptr); }
    const std::vector<std::string>& Messages() const { return mMessages; }

private:
    std::vector<std::string> mMessages;
};

// Runs the test on a device that has listed its endpoints; returns the failure text ("" when it passed).
std::string Responsiveness(FakeUsbDevice& device, std::vector<UsbEndpoint> endpoints) {
    // Endpoints and RAM content must be in place before Init reads them. With the right image
    // loaded, models that compare their RAM pass that step, and the result depends on the
    // responsiveness test alone.
    device.SetEndpoints(std::move(endpoints));
    device.LoadFirmwareIntoRam();
    try {
        device.Init(nullptr); // lists the endpoints; the test runs inside the firmware check
        return device.IsFirmwareReady() ? "" : "not ready";
    } catch (const RecoverableException& error) {
        return error.what();
    }
}

std::vector<UsbEndpoint> Endpoints(std::initializer_list<U8> addresses) {
    std::vector<UsbEndpoint> endpoints;
    for (const U8 address : addresses) {
        // All endpoints get the same packet size, so the layout cases differ in nothing but their
        // addresses, their order and their number.
        endpoints.emplace_back(address, 512);
    }
    return endpoints;
}

// Each case gives a model, a layout, the expected failure text and the endpoint lines expected on
// stdout. Those lines show addresses in decimal: 0x81 is 129, 0x82 is 130 and 0x83 is 131. A wrong
// count and a stream write endpoint on an FX3 are reported without such a listing.
TEST(DeviceResponsivenessTest, TheEndpointLayoutMustBeTheFirmwares) {
    const struct {
        const char* mName;
        DeviceType mType;
        std::vector<UsbEndpoint> mEndpoints;
        std::string mFailure;
        std::vector<std::string> mEndpointLines;
    } cases[] = {
        {"FX2 model with its four endpoints", DeviceType::Vantix4, Endpoints({0x01, 0x81, 0x82, 0x06}), "", {}},
        {"in another order", DeviceType::Vantix8, Endpoints({0x82, 0x06, 0x81, 0x01}), "", {}},
        {"FX3 model with its three", DeviceType::VantixPro8, Endpoints({0x01, 0x81, 0x82}), "", {}},
        {"FX3 with a stream write endpoint",
         DeviceType::VantixPro8,
         Endpoints({0x01, 0x81, 0x06}),
         kStreamWriteText,
         {}},
        {"FX3 with an unknown endpoint",
         DeviceType::VantixPro8,
         Endpoints({0x01, 0x81, 0x83}),
         kIncorrectText,
         {"Endpoint: 1", "Endpoint: 129", "Endpoint: 131"}},
        {"FX3 with four endpoints", DeviceType::VantixPro16, Endpoints({0x01, 0x81, 0x82, 0x06}), kCountText, {}},
        {"FX2 with three endpoints", DeviceType::Vantix, Endpoints({0x01, 0x81, 0x82}), kCountText, {}},
        {"FX2 with an unknown endpoint",
         DeviceType::Vantix16,
         Endpoints({0x01, 0x81, 0x82, 0x02}),
         kIncorrectText,
         {"Endpoint: 1", "Endpoint: 129", "Endpoint: 130", "Endpoint: 2"}},
        // Four known addresses but no command endpoint: the probe could not be sent.
        {"repeated stream endpoints",
         DeviceType::Vantix4,
         Endpoints({0x82, 0x82, 0x82, 0x06}),
         kIncorrectText,
         {"Endpoint: 130", "Endpoint: 130", "Endpoint: 130", "Endpoint: 6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        MessageRecorder messages;
        TestSupport::LockedStdoutCapture output;
        FakeUsbDevice device(c.mType);
        EXPECT_EQ(Responsiveness(device, c.mEndpoints), c.mFailure);
        // Only the start of each line is matched, up to the opening bracket. An empty expectation
        // demands that no endpoint line was printed at all.
        EXPECT_THAT(output.LinesStartingWith("Endpoint: "), ElementsAreArray([&] {
                        std::vector<::testing::Matcher<std::string>> lines;
                        for (const std::string& line : c.mEndpointLines) {
                            lines.push_back(::testing::StartsWith(line + " [ "));
                        }
                        return lines;
                    }()));
        if (c.mFailure.empty()) {
            EXPECT_THAT(messages.Messages(), IsEmpty());
        } else {
            // A rejected layout must produce exactly one message to the user and must be rejected
            // before any probe is sent.
            EXPECT_THAT(messages.Messages(), ElementsAre(kUnplugText));
            EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.mProbes; }), 0u);
            EXPECT_FALSE(device.IsFirmwareReady());
        }
    }
}

// The values surround the limit of five: 0 wrong answers take one probe, 4 still succeed on the
// fifth, while 5 and 9 both give up after five probes.
TEST(DeviceResponsivenessTest, TheProbeIsTriedFiveTimes) {
    for (const U32 wrongAnswers : {0u, 4u, 5u, 9u}) {
        SCOPED_TRACE(wrongAnswers);
        MessageRecorder messages;
        // For a Vantix16 the firmware check ends with the responsiveness test, so no checksum
        // exchange affects the result.
        FakeUsbDevice device(DeviceType::Vantix16);
        device.WithState([&](FakeDeviceState& state) { state.mWrongProbeAnswers = wrongAnswers; });
        const std::string failure = Responsiveness(device, FakeUsbDevice::DefaultEndpoints(DeviceType::Vantix16, 512));
        const bool responsive = wrongAnswers < 5;
        EXPECT_EQ(failure, responsive ? "" : kUnresponsiveText);
        EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.mProbes; }),
                  responsive ? wrongAnswers + 1 : 5u);
        EXPECT_EQ(messages.Messages(), responsive ? std::vector<std::string>{} : std::vector<std::string>{kUnplugText});
    }
}

TEST(DeviceResponsivenessTest, AFailedExchangeCountsAsAFailedProbe) {
    FakeUsbDevice device(DeviceType::Vantix);
    // Lists the endpoints first, because IsDeviceResponsive is called directly below and works on
    // what the device has stored.
    device.Init(nullptr);
    ASSERT_TRUE(device.IsFirmwareReady());
    // Four failed writes use up four probes and the fifth gets through. This count relies on a
    // model that does not reseed, since a reseed is a bulk write as well.
    device.FailBulkWrites(4);
    EXPECT_TRUE(IsDeviceResponsive(&device));

    device.FailBulkWrites(5);
    try {
        IsDeviceResponsive(&device);
        // Reached only if the call returns; the expected path is the exception.
        ADD_FAILURE() << "a device that takes no command is not responsive";
    } catch (const RecoverableException& error) {
        EXPECT_STREQ(error.what(), kUnresponsiveText);
    }
    // Replies that never arrive fail alike.
    device.FailBulkReads(5);
    EXPECT_THROW(IsDeviceResponsive(&device), RecoverableException);
}

// Calls ProbeDevice on its own, without Init, to count the reseeds of single probes.
TEST(DeviceResponsivenessTest, TheRollingSeedModelsStartEveryProbeFromAFreshSeed) {
    const struct {
        DeviceType mType;
        bool mReseeds;
    } cases[] = {
        {DeviceType::Vantix, false},          {DeviceType::Vantix16, false},       {DeviceType::Vantix4, true},
        {DeviceType::Vantix8, true},          {DeviceType::VantixPro8, true},      {DeviceType::VantixPro16, true},
        {DeviceType::UnprogrammedFx2, false}, {DeviceType::UnprogrammedFx3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mType));
        FakeUsbDevice device(c.mType);
        const UsbEndpoint out(0x01, 512);
        const UsbEndpoint in(0x81, 512);
        // Two wrong answers followed by a right one give three probes, so a reseeding model must
        // show three reseeds, the successful probe included.
        device.WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 2; });
        // Taken as a baseline, so that only reseeds caused by the three probes are counted.
        const U32 reseedsBefore = device.WithState([](FakeDeviceState& state) { return state.mReseeds; });
        EXPECT_FALSE(ProbeDevice(&device, out, in));
        EXPECT_FALSE(ProbeDevice(&device, out, in));
        EXPECT_TRUE(ProbeDevice(&device, out, in));
        const U32 reseeds = device.WithState([](FakeDeviceState& state) { return state.mReseeds; }) - reseedsBefore;
        EXPECT_EQ(reseeds, c.mReseeds ? 3u : 0u);
        // Host and device must hold the same seed afterwards, on models with and without
        // reseeding, even though two of the probes failed.
        EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
    }
}

} // namespace
