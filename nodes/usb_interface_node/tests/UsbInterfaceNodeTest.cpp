/*
 * Drives a USB interface node through a test harness and checks what it publishes: its state, its
 * registered converters and the text it prints. A typical test starts the node, waits until the
 * device list matches, changes something through the fake devices manager or the dispatcher, and
 * then reads a fresh state. Device changes arrive through scans, so tests wait for an exact list
 * of ids before looking at details. The manager is created by a factory that the fixture installs,
 * so it can be used only once the node has asked for it.
 */
#include "UsbInterfaceNodeTestSupport.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "usb_interface_node/DeviceAdapterActions.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include "tervan_base/TervanException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace UsbInterfaceNodeTesting;
using ::testing::HasSubstr;
using ChannelType = TervanDeviceState::ChannelType;

// Base classes are constructed before members, so the node and its harness already exist when the
// watchdog and the capture are built. Destruction runs the other way: both members are gone before
// NodeFixture resets the harness.
class UsbInterfaceNodeTest : public ::testing::Test, public NodeFixture {
protected:
    TestSupport::Watchdog mWatchdog;
    TestSupport::LockedStdoutCapture mCapture;
};

TEST_F(UsbInterfaceNodeTest, AFreshNodeHasTheDefaultStateAndOneOutput) {
    // The adjacent raw literals join into one string, so this pins the field order as well as the
    // values. It also shows that connectingPercentComplete does not appear in a fresh node's JSON.
    EXPECT_EQ(Harness().GetStateJson(),
              R"({"type":"Tervan::Graph::TervanDeviceState","connectedDevices":[],"error":"NoError",)"
              R"("overrideUsb2PowerLimit":false})");
    const auto state = State();
    ASSERT_EQ(state->mOutputPorts.size(), 1u);
    const PortDescription& out = state->mOutputPorts.at("out");
    EXPECT_EQ(out.mLength, 1u);
    EXPECT_EQ(out.mSupportedDataTypes, (std::vector<std::string>{"Tervan::Graph::VectorData<uint8_t>",
                                                                  "Tervan::Graph::DisaggregatorSettingsData"}));
    EXPECT_TRUE(state->mInputPorts.empty());

    std::vector<std::string> converters;
    for (const auto& converter : Harness().GetKernel().GetConverters()) {
        converters.push_back(converter->GetTypeName());
    }
    // Vector equality compares position by position, so adding, removing or reordering a converter
    // fails here.
    EXPECT_EQ(converters, (std::vector<std::string>{
                              "Tervan::Graph::TervanDeviceState",
                              "Tervan::Graph::SetTervanDeviceSettings",
                              "Tervan::Graph::StartCapture",
                              "Tervan::Graph::StopCapture",
                              "Tervan::Graph::DisaggregatorSettingsData",
                              "Tervan::Graph::VectorData<uint8_t>",
                              "Tervan::Graph::DeviceAdapterActions::SetSampleRate",
                              "Tervan::Graph::DeviceAdapterActions::EnableChannel",
                              "Tervan::Graph::DeviceAdapterActions::SetDigitalVoltageThreshold",
                              "Tervan::Graph::DeviceAdapterActions::SetLed",
                              "Tervan::Graph::DeviceAdapterActions::SetOverrideUsb2PowerLimit",
                          }));
}

// A plain TEST, because NodeFixture would supply the clock provider whose absence is the point.
// The harness gets no providers, so its constructor has to throw; reaching the next statement is
// the failure.
TEST(UsbInterfaceNodeShellTest, ANodeWithoutAClockProviderIsRefused) {
    try {
        TestSupport::NodeHarness harness(std::make_unique<UsbInterfaceNode>());
        ADD_FAILURE() << "initialised without a clock";
    } catch (const Tervan::TervanException& error) {
        EXPECT_STREQ(error.what(), "Unable to obtain desired interface");
    }
}

TEST_F(UsbInterfaceNodeTest, WithoutHardwareTheSimulatedDevicesAreOfferedAfterTheFirstScan) {
    Harness().AttachOutput("out");
    ASSERT_TRUE(Harness().Start());
    const auto state = WaitForDevices(kSimulatedDefaults);
    struct Expected {
        UsbDeviceId mId;
        Tervan::Graph::DeviceType mType;
        const char* mName;
    };
    // Listed by ascending id like kSimulatedDefaults, so the same index picks the matching entry
    // in both lists.
    const Expected expected[] = {
        {1000001, Tervan::Graph::DeviceType::VantixPro16, "Vantix Pro 16"},
        {1000003, Tervan::Graph::DeviceType::Vantix8, "Vantix 8"},
        {1000004, Tervan::Graph::DeviceType::VantixPro8, "Vantix Pro 8"},
    };
    // An ASSERT rather than an EXPECT: the loop indexes connectedDevices by the length of the
    // expected table, and a shorter list would be read past its end.
    ASSERT_EQ(state->connectedDevices.size(), std::size(expected));
    for (size_t index = 0; index < std::size(expected); ++index) {
        const auto& device = state->connectedDevices[index];
        SCOPED_TRACE(device.name);
        EXPECT_EQ(device.deviceId, expected[index].mId);
        EXPECT_EQ(device.deviceType, expected[index].mType);
        EXPECT_EQ(device.name, expected[index].mName);
        EXPECT_FALSE(device.capabilities.isPhysicalDevice);
        EXPECT_THAT(mCapture.Text(), HasSubstr("Device " + std::to_string(expected[index].mId) + " is fake ["));
    }

    // Added one at a time in model order, which differs from the listing's id order; the 4-channel, 16-channel and
    // 8-channel digital models are not offered.
    const std::string text = mCapture.Text();
    std::vector<size_t> added;
    for (const char* number : {"1000003", "1000004", "1000001"}) {
        added.push_back(text.find(std::string("Adding fake device ") + number + " ["));
        // Checked separately because npos is the largest size_t: if only the last message were
        // missing, the positions would still count as sorted below.
        EXPECT_NE(added.back(), std::string::npos) << number;
    }
    EXPECT_TRUE(std::is_sorted(added.begin(), added.end()));
    for (const char* number : {"1000000", "1000002", "1000005"}) {
        EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string("Adding fake device ") + number))) << number;
    }
}

TEST_F(UsbInterfaceNodeTest, ARealDeviceReplacesTheSimulatedOnesAndTheirReturnFollowsItsUnplugging) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices(kSimulatedDefaults);

    std::shared_ptr<FakeUsbDevice> usb;
    // The factory lambda writes to the local `usb` by reference when the manager builds the
    // device. The test therefore reads `usb` only after the wait below has seen the device listed.
    Manager().PlugIn("1:7", ::DeviceType::Vantix4,
                     [&usb](const std::string* lines, U32 count, ::DeviceType type) -> std::shared_ptr<UsbDevice> {
                         usb = std::static_pointer_cast<FakeUsbDevice>(
                             TestDevicesManager::EmulatedDevice()(lines, count, type));
                         return usb;
                     });
    // The match is exact, so a list with this single id also proves that the three simulated
    // devices are gone.
    const auto state = WaitForDevices({kBlankEepromId});
    const auto& device = state->connectedDevices.front();
    EXPECT_TRUE(device.capabilities.isPhysicalDevice);
    EXPECT_EQ(device.settings.led, TervanDeviceState::LedSetting(TervanDeviceState::RgbLed{0, 0, 0}));
    // The LED was turned off at connection: the RGB command with three zero components.
    bool ledOff = false;
    for (const auto& command : CommandBytes(usb->CommandLog())) {
        // The size test comes first so that commands shorter than four bytes are never indexed
        // beyond their end. One match anywhere in the log is enough; its position is not checked.
        ledOff = ledOff || (command.size() >= 4 && command[0] == 0x83 && command[1] == 0 && command[2] == 0 &&
                            command[3] == 0);
    }
    EXPECT_TRUE(ledOff);
    EXPECT_THAT(mCapture.Text(), HasSubstr("Device 18446744073709551615 is real ["));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Removing fake devices ["));

    Manager().Unplug("1:7");
    WaitForDevices(kSimulatedDefaults);
    EXPECT_THAT(mCapture.Text(), HasSubstr("Device disconnected: 18446744073709551615 ["));
    // The factory ran once in all, so plugging in and unplugging did not replace the manager.
    EXPECT_EQ(mManagersMade.load(), 1);
}

TEST_F(UsbInterfaceNodeTest, DevicesAreListedByAscendingId) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices(kSimulatedDefaults);
    AddSimulated4();
    // Id 7 goes in before id 3, and both after 1000005, so the order expected below cannot come
    // from the order of insertion. In the result, 3 is at the front, 7 at index 1 and 1000005 at
    // the back, which is how the checks pick their device.
    Manager().AddFakeVantix16Device(DeviceId(7, ::DeviceType::Vantix16));
    Manager().AddFakeVantixDevice(DeviceId(3, ::DeviceType::Vantix));
    const auto state = WaitForDevices({3, 7, 1000001, 1000003, 1000004, kSimulated4});
    // The 8-channel digital model has neither analog channels nor an LED.
    const auto& digital = state->connectedDevices.front();
    EXPECT_EQ(digital.capabilities.channelCapabilities.size(), 8u);
    EXPECT_EQ(digital.capabilities.ledType, TervanDeviceState::LedType::None);
    EXPECT_FALSE(digital.settings.led.has_value());
    // The 16-channel model offers its thresholds and shows the selected one; its single LED is off.
    const auto& sixteen = state->connectedDevices[1];
    ASSERT_TRUE(sixteen.capabilities.digitalThresholdOptions.has_value());
    EXPECT_FALSE(sixteen.capabilities.digitalThresholdOptions->empty());
    ASSERT_TRUE(sixteen.settings.digitalThreshold.has_value());
    EXPECT_EQ(sixteen.settings.led, TervanDeviceState::LedSetting(TervanDeviceState::SingleLed{0}));
    // The 4-channel model lists digital channels before its analog ones.
    const auto& four = state->connectedDevices.back();
    EXPECT_EQ(four.capabilities.ledType, TervanDeviceState::LedType::RGB);
    EXPECT_EQ(four.settings.led, TervanDeviceState::LedSetting(TervanDeviceState::RgbLed{0, 0, 0}));
    ASSERT_FALSE(four.capabilities.channelCapabilities.empty());
    EXPECT_EQ(four.capabilities.channelCapabilities.begin()->first.type, ChannelType::Digital);
    EXPECT_EQ(four.capabilities.channelCapabilities.rbegin()->first.type, ChannelType::Analog);
}

TEST_F(UsbInterfaceNodeTest, ProgressAndDeviceMessagesAreReported) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices(kSimulatedDefaults);
    Manager().ReportProgress(false, 40.0);
    // The state is read only after the queue has drained, since the progress report may still be
    // waiting there as an action.
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->connectingPercentComplete, 40.0);
    // With the flag true the state shows 100.0 although 0.0 is passed, so the flag decides and not
    // the number.
    Manager().ReportProgress(true, 0.0);
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->connectingPercentComplete, 100.0);

    // Calling an empty std::function throws std::bad_function_call, so the slot must be filled by
    // now. Nothing waits before the check, so the text has to be printed before the callback
    // returns.
    gDeviceMessageCallback.Get()("no permission");
    EXPECT_THAT(mCapture.Text(), HasSubstr("USB device message:no permission ["));
}

TEST_F(UsbInterfaceNodeTest, TheOverrideIsShownAtOnceAndHandedToTheFacadeItCreates) {
    // Dispatched before Start, when only the state can be checked: Manager() dereferences a
    // pointer that stays null until the factory has run. No wait follows, so the state must change
    // before Dispatch returns.
    Harness().GetDispatcher().Dispatch(DeviceAdapterActions::SetOverrideUsb2PowerLimit(true));
    EXPECT_TRUE(State()->overrideUsb2PowerLimit);
    ASSERT_TRUE(Harness().Start());
    EXPECT_TRUE(Manager().GetOverrideUsb2PowerLimit());
    // This time the facade exists, so the change has to reach it directly instead of at its
    // creation.
    Harness().GetDispatcher().Dispatch(DeviceAdapterActions::SetOverrideUsb2PowerLimit(false));
    EXPECT_FALSE(Manager().GetOverrideUsb2PowerLimit());
    EXPECT_FALSE(State()->overrideUsb2PowerLimit);
}

TEST_F(UsbInterfaceNodeTest, RestartingKeepsTheFacadeAndItsDevices) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices(kSimulatedDefaults);
    Harness().Stop();
    ASSERT_TRUE(Harness().Start());
    // Still one factory call after two starts. The size check that follows does not wait for a
    // scan, so the list must be complete as soon as Start returns.
    EXPECT_EQ(mManagersMade.load(), 1);
    EXPECT_EQ(State()->connectedDevices.size(), kSimulatedDefaults.size());
}

} // namespace
