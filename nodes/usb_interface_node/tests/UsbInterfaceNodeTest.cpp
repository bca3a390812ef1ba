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

#include <string>
#include <vector>

namespace {

using namespace UsbInterfaceNodeTesting;
using ::testing::HasSubstr;
using ChannelType = TervanDeviceState::ChannelType;

constexpr UsbDeviceId kSimulated4 = 1000005;
// An emulated device's blank EEPROM reads as the largest id.
constexpr UsbDeviceId kBlankEepromId = 18446744073709551615ULL;

class UsbInterfaceNodeTest : public ::testing::Test, public NodeFixture {
protected:
    TestSupport::Watchdog mWatchdog;
    TestSupport::LockedStdoutCapture mCapture;
};

TEST_F(UsbInterfaceNodeTest, AFreshNodeHasTheDefaultStateAndOneOutput) {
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
    const auto state = WaitForDevices({kSimulated4});
    const auto& device = state->connectedDevices.front();
    EXPECT_EQ(device.deviceType, Tervan::Graph::DeviceType::Vantix4);
    EXPECT_EQ(device.name, "Vantix 4");
    EXPECT_FALSE(device.capabilities.isPhysicalDevice);
    EXPECT_EQ(device.capabilities.ledType, TervanDeviceState::LedType::RGB);
    EXPECT_EQ(device.settings.led, TervanDeviceState::LedSetting(TervanDeviceState::RgbLed{0, 0, 0}));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Adding fake device 1000005 ["));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Device 1000005 is fake ["));
}

TEST_F(UsbInterfaceNodeTest, ARealDeviceReplacesTheSimulatedOnesAndTheirReturnFollowsItsUnplugging) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices({kSimulated4});

    std::shared_ptr<FakeUsbDevice> usb;
    Manager().PlugIn("1:7", ::DeviceType::Vantix4,
                     [&usb](const std::string* lines, U32 count, ::DeviceType type) -> std::shared_ptr<UsbDevice> {
                         usb = std::static_pointer_cast<FakeUsbDevice>(
                             TestDevicesManager::EmulatedDevice()(lines, count, type));
                         return usb;
                     });
    const auto state = WaitForDevices({kBlankEepromId});
    const auto& device = state->connectedDevices.front();
    EXPECT_TRUE(device.capabilities.isPhysicalDevice);
    EXPECT_EQ(device.settings.led, TervanDeviceState::LedSetting(TervanDeviceState::RgbLed{0, 0, 0}));
    // The LED was turned off at connection: the RGB command with three zero components.
    bool ledOff = false;
    for (const auto& command : CommandBytes(usb->CommandLog())) {
        ledOff = ledOff || (command.size() >= 4 && command[0] == 0x83 && command[1] == 0 && command[2] == 0 &&
                            command[3] == 0);
    }
    EXPECT_TRUE(ledOff);
    EXPECT_THAT(mCapture.Text(), HasSubstr("Device 18446744073709551615 is real ["));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Removing fake devices ["));

    Manager().Unplug("1:7");
    WaitForDevices({kSimulated4});
    EXPECT_THAT(mCapture.Text(), HasSubstr("Device disconnected: 18446744073709551615 ["));
    EXPECT_EQ(mManagersMade.load(), 1);
}

TEST_F(UsbInterfaceNodeTest, DevicesAreListedByAscendingId) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices({kSimulated4});
    Manager().AddFakeVantix16Device(DeviceId(7, ::DeviceType::Vantix16));
    Manager().AddFakeVantixDevice(DeviceId(3, ::DeviceType::Vantix));
    const auto state = WaitForDevices({3, 7, kSimulated4});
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
    const auto& four = state->connectedDevices[2];
    ASSERT_FALSE(four.capabilities.channelCapabilities.empty());
    EXPECT_EQ(four.capabilities.channelCapabilities.begin()->first.type, ChannelType::Digital);
    EXPECT_EQ(four.capabilities.channelCapabilities.rbegin()->first.type, ChannelType::Analog);
}

TEST_F(UsbInterfaceNodeTest, ProgressAndDeviceMessagesAreReported) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices({kSimulated4});
    Manager().ReportProgress(false, 40.0);
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->connectingPercentComplete, 40.0);
    Manager().ReportProgress(true, 0.0);
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->connectingPercentComplete, 100.0);

    gDeviceMessageCallback.Get()("no permission");
    EXPECT_THAT(mCapture.Text(), HasSubstr("USB device message:no permission ["));
}

TEST_F(UsbInterfaceNodeTest, TheOverrideIsShownAtOnceAndHandedToTheFacadeItCreates) {
    Harness().GetDispatcher().Dispatch(DeviceAdapterActions::SetOverrideUsb2PowerLimit(true));
    EXPECT_TRUE(State()->overrideUsb2PowerLimit);
    ASSERT_TRUE(Harness().Start());
    EXPECT_TRUE(Manager().GetOverrideUsb2PowerLimit());
    Harness().GetDispatcher().Dispatch(DeviceAdapterActions::SetOverrideUsb2PowerLimit(false));
    EXPECT_FALSE(Manager().GetOverrideUsb2PowerLimit());
    EXPECT_FALSE(State()->overrideUsb2PowerLimit);
}

TEST_F(UsbInterfaceNodeTest, RestartingKeepsTheFacadeAndItsDevices) {
    ASSERT_TRUE(Harness().Start());
    WaitForDevices({kSimulated4});
    Harness().Stop();
    ASSERT_TRUE(Harness().Start());
    EXPECT_EQ(mManagersMade.load(), 1);
    EXPECT_EQ(State()->connectedDevices.size(), 1u);
}

} // namespace
