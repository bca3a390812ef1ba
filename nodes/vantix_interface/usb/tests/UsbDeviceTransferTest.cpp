/*
 * Tests the scrambled bulk transfers of a USB device against a fake one that keeps its own copy of
 * the seed. Host and device understand each other only while their seeds agree, so the seed tests
 * drive a transfer, a reseed or a forced failure and then compare HostSeed with DeviceSeed, or let
 * ProbeDevice show that the two still talk. Misused endpoints end the process, so those cases run
 * in a child process. The last test checks the bytes and the address range of the checksum
 * command.
 */
#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/usb/DeviceResponsiveness.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TestSupport::MessageOf;
using Bytes = std::vector<U8>;

// The top bit of a USB endpoint address gives the direction: 0x01 is endpoint 1 towards the
// device, 0x81 the same number towards the host. The direction test below mixes the two up on
// purpose.
const UsbEndpoint kCommandOut(0x01, 512);
const UsbEndpoint kCommandIn(0x81, 512);

const DeviceType kAllTypes[] = {DeviceType::Vantix,          DeviceType::Vantix16,       DeviceType::Vantix4,
                                DeviceType::Vantix8,         DeviceType::VantixPro8,     DeviceType::VantixPro16,
                                DeviceType::UnprogrammedFx2, DeviceType::UnprogrammedFx3};

TEST(UsbDeviceTransferTest, CommandsAndRepliesCrossTheBusScrambledAndArriveIntact) {
    for (const DeviceType type : kAllTypes) {
        SCOPED_TRACE(static_cast<int>(type));
        FakeUsbDevice device(type);
        device.WithState([](FakeDeviceState& state) { state.mControllerByte = 0xA7; });
        // A round is one exchange plus a probe, which itself reseeds, so a seed step missed on
        // either side would garble a later round.
        for (int round = 0; round < 20; ++round) {
            const Bytes command{0x82};
            device.Write(kCommandOut, command.data(), 1, false, "controller byte");
            U8 reply = 0;
            device.Read(kCommandIn, &reply, 1, "controller byte reply");
            ASSERT_EQ(reply, 0xA7);
            ASSERT_TRUE(ProbeDevice(&device, kCommandOut, kCommandIn));
        }
        EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
        const std::vector<FakeCommand> log = device.CommandLog();
        ASSERT_FALSE(log.empty());
        // The log holds commands as the device understood them, so the first entry is the plain
        // 0x82 written above and not its scrambled form.
        EXPECT_THAT(log[0].mBytes, ElementsAre(0x82));
        EXPECT_TRUE(device.UnknownCommands().empty());
    }
}

TEST(UsbDeviceTransferTest, AReseedHandsBothSidesTheRandomBytesAsTheSeed) {
    FakeUsbDevice device(DeviceType::Vantix8);
    // The drawn bytes form the seed lowest byte first: 9A 12 34 C5 becomes 0xC534129A.
    device.ScriptRandomBytes({{0x9A, 0x12, 0x34, 0xC5}, {0x00, 0x00, 0x00, 0x80}});
    device.ReseedDevice(kCommandOut);
    EXPECT_EQ(device.HostSeed(), 0xC534129Au);
    EXPECT_EQ(device.DeviceSeed(), 0xC534129Au);
    EXPECT_TRUE(ProbeDevice(&device, kCommandOut, kCommandIn)); // reseeds again, with the second draw
    EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.mReseeds; }), 2u);
    EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
}

TEST(UsbDeviceTransferTest, ARandomSourceThatFailsSixTimesFailsTheReseed) {
    FakeUsbDevice device(DeviceType::Vantix4);
    // Five failed draws are within what one reseed tolerates: the sixth succeeds and the seeds
    // agree.
    device.FailRandomDraws(5);
    device.ReseedDevice(kCommandOut);
    EXPECT_EQ(device.HostSeed(), device.DeviceSeed());

    // A sixth failure in a row uses up the attempts. The exception comes before the host adopts a
    // new seed, so the old one still holds.
    device.FailRandomDraws(6);
    const U32 seed = device.HostSeed();
    EXPECT_EQ(MessageOf<RecoverableException>([&] { device.ReseedDevice(kCommandOut); }),
              "Recoverable Exception: Random not seeded");
    EXPECT_EQ(device.HostSeed(), seed);
    EXPECT_TRUE(ProbeDevice(&device, kCommandOut, kCommandIn));
}

TEST(UsbDeviceTransferTest, AFailedCommandOrReplyLeavesBothSeedsWhereTheyWere) {
    FakeUsbDevice device(DeviceType::VantixPro8);
    const Bytes command{0x82};

    // A command that fails to go out must not move the host's seed, or the next one would be
    // scrambled with a seed the device does not have.
    device.FailBulkWrites(1, 1);
    EXPECT_EQ(MessageOf<RecoverableException>([&] { device.Write(kCommandOut, command.data(), 1, false, nullptr); }),
              "Recoverable Exception: usb_bulk_write sent the wrong number of bytes. 1 1");
    EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
    EXPECT_TRUE(device.CommandLog().empty());

    // Only reads are made to fail, so the command itself arrives and its reply is pending during
    // both failed attempts.
    device.FailBulkReads(2);
    device.Write(kCommandOut, command.data(), 1, false, nullptr);
    U8 reply = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(MessageOf<RecoverableException>([&] { device.Read(kCommandIn, &reply, 1, nullptr); }),
                  "Recoverable Exception: usb_bulk_read received the wrong number of bytes. -110 1");
    }
    // The reply waited on the device; the third read gets it, with the seeds still in step.
    device.Read(kCommandIn, &reply, 1, nullptr);
    EXPECT_EQ(reply, device.WithState([](FakeDeviceState& state) { return state.mControllerByte; }));
    EXPECT_TRUE(ProbeDevice(&device, kCommandOut, kCommandIn));

    // A read with nothing to answer times out.
    EXPECT_THAT(MessageOf<RecoverableException>([&] { device.Read(kCommandIn, &reply, 1, nullptr); }),
                HasSubstr("wrong number of bytes"));
}

TEST(UsbDeviceTransferTest, AFailedReseedLeavesTheHostOnItsNewSeed) {
    FakeUsbDevice device(DeviceType::VantixPro8);
    device.ScriptRandomBytes({{0x9A, 0x12, 0x34, 0xC5}});
    // Taken before the reseed, since the device has to keep exactly this value when the packet is
    // lost.
    const U32 deviceSeed = device.DeviceSeed();
    // The 2 given here returns as the first number of the message; the second is the length of the
    // reseed packet, 5 bytes.
    device.FailBulkWrites(1, 2);
    EXPECT_EQ(MessageOf<RecoverableException>([&] { device.ReseedDevice(kCommandOut); }),
              "Recoverable Exception: usb_bulk_write sent the wrong number of bytes. 2 5");
    EXPECT_EQ(device.HostSeed(), 0xC534129Au);
    EXPECT_EQ(device.DeviceSeed(), deviceSeed) << "the packet did not arrive";
    // The next reseed, scrambled with the fixed key, brings both sides together again.
    EXPECT_TRUE(ProbeDevice(&device, kCommandOut, kCommandIn));
    EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
}

TEST(UsbDeviceTransferTest, ASeedOutOfStepGarblesEveryCommand) {
    FakeUsbDevice device(DeviceType::Vantix4);
    device.ExpectUnknownCommands(true);
    // One flipped bit in the device's seed is enough: 0x82 no longer comes out as a command the
    // device knows, so it lands in UnknownCommands and not in the command log.
    device.WithState([](FakeDeviceState& state) { state.mSeed ^= 0x00000100; });
    const Bytes command{0x82};
    device.Write(kCommandOut, command.data(), 1, false, nullptr);
    EXPECT_EQ(device.UnknownCommands().size(), 1u);
    EXPECT_TRUE(device.CommandLog().empty());
}

TEST(UsbDeviceTransferTest, EndpointDirectionsAreProgrammingErrors) {
    // The calls take the device as a parameter because it is built later, inside the child
    // process.
    const struct {
        const char* mName;
        std::function<void(UsbDevice&)> mCall;
        const char* mMessage;
    } cases[] = {
        {"write to IN",
         [](UsbDevice& device) {
             const U8 byte = 0;
             device.Write(kCommandIn, &byte, 1, false, nullptr);
         },
         "Attempt to write to an IN endpoint."},
        {"reseed on IN", [](UsbDevice& device) { device.ReseedDevice(kCommandIn); },
         "Attempt to write to an IN endpoint."},
        {"read from OUT",
         [](UsbDevice& device) {
             U8 byte = 0;
             device.Read(kCommandOut, &byte, 1, nullptr);
         },
         "Attempt to read from an OUT endpoint."},
        {"checksum on Vantix", [](UsbDevice& device) { device.GetDeviceCrc(0x100, 0x10F); },
         "Device doesn't support GetMemoryChecksum command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const auto result = TestSupport::RunInChildProcess([&] {
            FakeUsbDevice device(DeviceType::Vantix);
            c.mCall(device);
        });
        // A failed assertion ends the process abnormally, so mExited is false; the output check
        // then ties that end to the expected message and not to some other crash.
        EXPECT_FALSE(result.mExited);
        EXPECT_THAT(result.mOutput, HasSubstr(std::string("Assert: ") + c.mMessage + " : false [ "));
    }
}

TEST(UsbDeviceTransferTest, TheChecksumCommandAsksTheFirmwareForItsRamCrc) {
    FakeUsbDevice device(DeviceType::Vantix4);
    // Nine bytes from 0x1234 end at 0x123C, because the end address is inclusive. The command
    // carries both addresses low byte first: 34 12 for the start, 3C 12 for the end.
    const Bytes ram{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    device.LoadFirmwareIntoRam();
    device.WithState([&](FakeDeviceState& state) { state.WriteRam(0x1234, ram.data(), 9); });
    device.Init(nullptr);
    ASSERT_TRUE(device.IsFirmwareReady());
    EXPECT_EQ(device.GetDeviceCrc(0x1234, 0x123C), 0x37);
    EXPECT_THAT(device.CommandLog().back().mBytes, ElementsAre(0x85, 0x34, 0x12, 0x3C, 0x12));

    // Without the command endpoints the device cannot be asked; what it reported is at fault, not the caller.
    FakeUsbDevice bare(DeviceType::Vantix4);
    // Init was not called on this device. The failure is an exception the caller can handle,
    // unlike the assertions in the table above.
    EXPECT_EQ(MessageOf<RecoverableException>([&] { bare.GetDeviceCrc(0, 1); }),
              "Recoverable Exception: Valid command and or read endpoint(s) not found!");
}

} // namespace
