/*
 * Checks a controller that has no model firmware yet: its ids are written and read through a boot
 * record, and a model's firmware can be loaded into its RAM. The tests act on the device and then
 * look into the fake USB device behind it, at its control transfers, EEPROM, program starts and
 * re-enumeration waits. Firmware of an unsupported type ends the process, so that case runs in a
 * child.
 */
#include "support/ChildProcess.h"
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/UnprogrammedDevice.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<U8>;

TEST(UnprogrammedDeviceTest, TheBootRecordCarriesTheIdsLowByteFirst) {
    TestSupport::LockedStdoutCapture capture;
    auto usb = MakeInitialisedFakeDevice(DeviceType::UnprogrammedFx2);
    UnprogrammedDevice device(usb);
    device.SetVidPid(0x1234, 0x5678);
    const std::vector<FakeControlTransfer> log = usb->ControlLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].mIn);
    EXPECT_EQ(log[0].mRequest, 0xA2);
    EXPECT_EQ(log[0].mValue, 0);
    EXPECT_EQ(log[0].mIndex, 0);
    // 0x1234 is stored as 34 12 and 0x5678 as 78 56, after the leading 0xC0.
    EXPECT_EQ(log[0].mData, (Bytes{0xC0, 0x34, 0x12, 0x78, 0x56, 0x00, 0x00, 0x00}));
    // The first id comes back in the low half and the second in the high half.
    EXPECT_EQ(device.GetVidPid(), 0x5678'1234u);

    // Changing the EEPROM behind the device's back proves that GetVidPid reads the record again
    // and does not repeat what SetVidPid was given.
    usb->WithState([](FakeDeviceState& state) {
        const Bytes record{0xC0, 0x09, 0x12, 0x05, 0x00, 0, 0, 0};
        std::copy(record.begin(), record.end(), state.mEeprom.begin());
    });
    EXPECT_EQ(device.GetVidPid(), 0x0005'1209u);
    EXPECT_EQ(usb->ControlLog().back().mRequest, 0xA2);
    EXPECT_TRUE(usb->ControlLog().back().mIn);

    // Just one transfer fails, so the write throws while the read after it works again.
    usb->FailControlTransfers(1);
    EXPECT_THROW(device.SetVidPid(1, 2), RecoverableException);
    EXPECT_EQ(device.GetVidPid(), 0x0005'1209u) << "the failed write changed nothing";
}

TEST(UnprogrammedDeviceTest, AModelsFirmwareIsLoadedIntoRamAndStarted) {
    TestSupport::LockedStdoutCapture capture;
    auto usb = MakeInitialisedFakeDevice(DeviceType::UnprogrammedFx2);
    UnprogrammedDevice device(usb);
    GenericDevice* generic = &device;
    EXPECT_EQ(dynamic_cast<VantixAnalyzerDevice*>(generic), nullptr) << "not a capture device";

    // Counted as a difference, since the fake may have started programs during its initialisation.
    const U32 startsBefore = usb->WithState([](FakeDeviceState& state) { return state.mProgramStarts; });
    device.WriteVantix16Firmware();
    EXPECT_EQ(usb->WithState([](FakeDeviceState& state) { return state.mProgramStarts; }), startsBefore + 1);
    EXPECT_EQ(usb->ReEnumerationWaits(), 1u);
    // The device now holds the Vantix16 image as its own: its records check out against the controller's RAM.
    EXPECT_TRUE(usb->IsDeviceFirmwareCorrect(nullptr));

    // Two more loads, one through each entry point, bring the waits from one to three.
    device.WriteVantixFirmware();
    device.WriteFirmware(DeviceType::UnprogrammedFx2);
    EXPECT_TRUE(usb->IsDeviceFirmwareCorrect(nullptr));
    EXPECT_EQ(usb->ReEnumerationWaits(), 3u);
}

TEST(UnprogrammedDeviceTest, AnotherModelsFirmwareIsAProgrammingError) {
    // The assertion takes the whole process down, so the child must not exit normally and its
    // output carries the message.
    const auto result = TestSupport::RunInChildProcess([] {
        auto usb = std::make_shared<FakeUsbDevice>(DeviceType::UnprogrammedFx2);
        UnprogrammedDevice(usb).WriteFirmware(DeviceType::Vantix4);
    });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert: Unknown type : false"));
}

} // namespace
