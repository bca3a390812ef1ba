/*
 * Sends raw command bytes to the emulated device through the host's own transfer functions and
 * checks both the replies and the state they leave behind. Exchange carries a command and its
 * optional reply; WithState then reads or scripts the EEPROM, registers, FPGA configuration and
 * controller memory behind it. Control requests and RAM downloads take a separate path, checked
 * through ControlLog. Each test builds its own device, so nothing carries over, but steps within a
 * test build on earlier ones.
 */
#include "support/ChildProcess.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<U8>;

// The host writes commands to endpoint 1 and reads replies from the same number with bit 7, the IN
// direction, set.
const UsbEndpoint kOut(0x01, 512);
const UsbEndpoint kIn(0x81, 512);

// One command and, when `replyLength` is not 0, its reply, through the host's scrambled transfers.
Bytes Exchange(UsbDevice& device, const Bytes& command, U32 replyLength, bool firmwareDownload = false) {
    // `replyLength` has to match what the command answers. `firmwareDownload` sends the bytes
    // plain, without scrambling them or moving the seed.
    device.Write(kOut, command.data(), static_cast<U32>(command.size()), firmwareDownload, nullptr);
    Bytes reply(replyLength);
    if (replyLength > 0) {
        device.Read(kIn, reply.data(), replyLength, nullptr);
    }
    return reply;
}

// Takes `head` by value, so a braced header can be extended without touching the caller's data.
Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(FakeUsbDeviceTest, TheFx2EepromTakesGuardedCommandsAndWrapsAtItsSize) {
    FakeUsbDevice device(DeviceType::Vantix4);
    // After the guard come the address and the length. Four bytes from 0xFE land at 0xFE, 0xFF,
    // 0x00 and 0x01 in a 256-byte part, which is why the read at 0x00 below finds the last two.
    const Bytes write = {0x06, kEepromWriteGuard[0], kEepromWriteGuard[1], 0xFE, 4, 0x11, 0x22, 0x33, 0x44};
    Exchange(device, write, 0);
    const Bytes read = {0x07, kEepromReadGuard[0], kEepromReadGuard[1], 0xFE, 4};
    EXPECT_THAT(Exchange(device, read, 4), ElementsAre(0x11, 0x22, 0x33, 0x44));
    EXPECT_THAT(Exchange(device, {0x07, kEepromReadGuard[0], kEepromReadGuard[1], 0x00, 2}, 2),
                ElementsAre(0x33, 0x44));

    // Without the guard bytes the firmware leaves the EEPROM alone.
    Exchange(device, {0x06, 0x00, 0x00, 0x10, 1, 0x99}, 0);
    // Nothing else in this test writes 0x10, so 0xFF is the value the emulated EEPROM started
    // with.
    EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.mEeprom[0x10]; }), 0xFF);

    // A write-protected part acknowledges nothing and keeps its contents: read-backs disagree.
    device.WithState([](FakeDeviceState& state) { state.mEepromWriteProtected = true; });
    Exchange(device, {0x06, kEepromWriteGuard[0], kEepromWriteGuard[1], 0xFE, 1, 0x00}, 0);
    EXPECT_THAT(Exchange(device, {0x07, kEepromReadGuard[0], kEepromReadGuard[1], 0xFE, 1}, 1), ElementsAre(0x11));
}

TEST(FakeUsbDeviceTest, TheFx3EepromUsesWideFieldsAndAcknowledgesWrites) {
    FakeUsbDevice device(DeviceType::VantixPro16);
    const Bytes data(256, 0xA5);
    // The length takes two bytes, low byte first: 0x00, 0x01 is 256, which a one-byte field could
    // not express.
    const Bytes write = Concat({0x06, kEepromWriteGuard[0], kEepromWriteGuard[1], 0x00, 0x0F, 0x00, 0x01}, data);
    EXPECT_THAT(Exchange(device, write, 1), ElementsAre(1));
    EXPECT_EQ(Exchange(device, {0x07, kEepromReadGuard[0], kEepromReadGuard[1], 0x00, 0x0F, 0x00, 0x01}, 256), data);
    // Scripts the acknowledgement byte, so host code can be shown a write that the firmware
    // reports as failed.
    device.WithState([](FakeDeviceState& state) { state.mFx3EepromWriteReply = 0; });
    EXPECT_THAT(Exchange(device, write, 1), ElementsAre(0));
}

TEST(FakeUsbDeviceTest, FpgaRegistersAnswerFromTheirFileOrTheirScript) {
    FakeUsbDevice device(DeviceType::Vantix8);
    // A write carries a count and then register and value pairs; a read carries a count and then
    // registers, and answers in the order asked, here 127 before 15.
    Exchange(device, {0x80, 2, 15, 0x24, 127, 0xAA}, 0);
    EXPECT_THAT(Exchange(device, {0x81, 2, 127, 15}, 2), ElementsAre(0xAA, 0x24));

    device.WithState([](FakeDeviceState& state) {
        state.ScriptRegisterReads(74, {0x00, 0x00, 0x01});
        // The hook replaces the plain register lookup and may change the state, which models a
        // register that clears on reading.
        state.mRegisterReadHooks[25] = [](FakeDeviceState& self, U8) -> U8 {
            const U8 value = self.mRegisters[25];
            self.mRegisters[25] = 0; // reading clears it
            return value;
        };
        state.mRegisters[25] = 0x40;
    });
    // Four reads against three scripted values: the last value repeats once the script has run
    // out.
    for (const U8 expected : {0x00, 0x00, 0x01, 0x01}) {
        EXPECT_THAT(Exchange(device, {0x81, 1, 74}, 1), ElementsAre(expected));
    }
    // The hook runs for each register listed, so a single command naming 25 twice gets 0x40 and
    // then 0x00.
    EXPECT_THAT(Exchange(device, {0x81, 2, 25, 25}, 2), ElementsAre(0x40, 0x00));
}

TEST(FakeUsbDeviceTest, AnFx2FpgaIsConfiguredByPlainSectionsAfterAReset) {
    FakeUsbDevice device(DeviceType::Vantix8);
    const Bytes bitstream{0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x01, 0x02};
    device.WithState([&](FakeDeviceState& state) { state.mExpectedBitstream = bitstream; });
    // 0x7E resets the FPGA and each 0x7F section gives its length and then its data. The sections
    // are joined before the comparison: 6 of the 8 expected bytes are not enough, and the 2 that
    // follow complete them.
    Exchange(device, {0x7E}, 0);
    Exchange(device, {0x7F, 6, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66}, 0, true);
    EXPECT_FALSE(device.WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
    Exchange(device, {0x7F, 2, 0x01, 0x02}, 0, true);
    device.WithState([](FakeDeviceState& state) {
        EXPECT_TRUE(state.IsFpgaConfigured());
        EXPECT_EQ(state.mConfigurationSections, 2u);
        EXPECT_EQ(state.mConfigurationSectionsWithoutFlag, 0u);
    });
    // Sections sent plain leave the seed alone on both sides; commands after them still descramble.
    EXPECT_EQ(device.HostSeed(), device.DeviceSeed());
    // Sent scrambled, this section is still understood but is counted as lacking the flag, and the
    // FPGA no longer counts as configured.
    Exchange(device, {0x7F, 1, 0x03}, 0, false);
    device.WithState([](FakeDeviceState& state) {
        EXPECT_FALSE(state.IsFpgaConfigured());
        EXPECT_EQ(state.mConfigurationSectionsWithoutFlag, 1u);
    });
}

TEST(FakeUsbDeviceTest, TheProfessionalFirmwareAcknowledgesFpgaCommands) {
    FakeUsbDevice device(DeviceType::VantixPro8);
    EXPECT_THAT(Exchange(device, {0x7E}, 1), ElementsAre(0));
    // On this model the section length has two bytes, low byte first: 3, 0 announces the three
    // data bytes.
    EXPECT_THAT(Exchange(device, {0x7F, 3, 0, 0xAA, 0x99, 0x55}, 1, true), ElementsAre(0));
    EXPECT_THAT(Exchange(device, {0x80, 1, 3, 0x10}, 1), ElementsAre(0));
    // The scripted acknowledgement changes only the reply; the write itself still takes effect, as
    // register 3 holding 0x11 shows.
    device.WithState([](FakeDeviceState& state) { state.mAcknowledgement = 2; });
    EXPECT_THAT(Exchange(device, {0x80, 1, 3, 0x11}, 1), ElementsAre(2));
    device.WithState([](FakeDeviceState& state) {
        EXPECT_THAT(state.mConfigurationData, ElementsAre(0xAA, 0x99, 0x55));
        EXPECT_EQ(state.mRegisters[3], 0x11);
    });
    // No FPGA, no FPGA commands.
    FakeUsbDevice plain(DeviceType::Vantix4);
    // Without this call an unknown command would fail the test, as the removed handler in the next
    // test does.
    plain.ExpectUnknownCommands(true);
    Exchange(plain, {0x7E}, 0);
    EXPECT_EQ(plain.UnknownCommands().size(), 1u);
}

TEST(FakeUsbDeviceTest, ModelCommandsAreAddedAndBuiltInOnesReplaced) {
    FakeUsbDevice device(DeviceType::VantixPro16);
    device.SetCommandHandler(0x01, [](FakeDeviceState& state, const FakeCommand& command) {
        state.mRegisters[0] = command.mBytes.size() > 1 ? command.mBytes[1] : 0;
        state.Reply({7, 0});
    });
    // 0x82 already has a built-in answer; registering a handler for the same byte takes its place.
    device.SetCommandHandler(0x82, [](FakeDeviceState& state, const FakeCommand&) { state.Reply({0x42}); });
    EXPECT_THAT(Exchange(device, {0x01, 9}, 2), ElementsAre(7, 0));
    EXPECT_THAT(Exchange(device, {0x82}, 1), ElementsAre(0x42));
    EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.mRegisters[0]; }), 9);
    EXPECT_THAT(device.CommandLog()[0].mBytes, ElementsAre(0x01, 9));

    device.RemoveCommandHandler(0x01);
    // Passes only if the statement yields exactly one non-fatal failure containing this text. No
    // reply is read, since an unknown command has no handler to produce one.
    EXPECT_NONFATAL_FAILURE(Exchange(device, {0x01}, 0), "emulated device: unknown command: 01");
}

TEST(FakeUsbDeviceTest, ControlRequestsReachTheBootRecordAndFailAsScripted) {
    FakeUsbDevice device(DeviceType::UnprogrammedFx2);
    const Bytes record{0xC0, 0x34, 0x12, 0x78, 0x56, 0x00, 0x00, 0x00};
    device.ControlRequestOut(record, 0xA2, 0, 0);
    EXPECT_EQ(device.ControlRequestIn(8, 0xA2, 0, 0), record);
    const std::vector<FakeControlTransfer> log = device.ControlLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].mIn);
    EXPECT_EQ(log[0].mData, record);
    EXPECT_TRUE(log[1].mIn);

    // No handler is registered for 0xB0, so the request fails on the host's side with an
    // exception.
    EXPECT_THROW(device.ControlRequestOut({}, 0xB0, 0, 0), RecoverableException);
    device.SetControlInHandler(0xB1, [](FakeDeviceState&, U16, U8, U8) { return Bytes{1, 2}; });
    EXPECT_THROW(device.ControlRequestIn(4, 0xB1, 0, 0), RecoverableException); // a short answer fails
    // Exactly one transfer fails; the next succeeds and still finds the record written at the
    // start.
    device.FailControlTransfers(1);
    EXPECT_THROW(device.ControlRequestIn(8, 0xA2, 0, 0), RecoverableException);
    EXPECT_EQ(device.ControlRequestIn(8, 0xA2, 0, 0), record);
}

TEST(FakeUsbDeviceTest, RamWritesDriveTheControllersCpu) {
    FakeUsbDevice fx2(DeviceType::Vantix8);
    const U8 hold = 1;
    const U8 run = 0;
    const Bytes code{0x02, 0x01, 0x00};
    // Writing 1 to the CPU control register at 0xE600 holds the controller in reset while its code
    // is loaded, and writing 0 releases it. That release is what counts as one program start.
    fx2.DownloadFx2Data(0xE600, &hold, 1);
    fx2.DownloadFx2Data(0x0000, code.data(), 3);
    fx2.DownloadFx2Data(0xE600, &run, 1);
    fx2.WithState([&](FakeDeviceState& state) {
        EXPECT_EQ(state.ReadRam(0, 3), code);
        EXPECT_FALSE(state.mCpuHeldInReset);
        EXPECT_EQ(state.mProgramStarts, 1u);
        EXPECT_EQ(state.ReadRam(0xE600), 0); // CPU registers are not RAM
    });

    FakeUsbDevice fx3(DeviceType::UnprogrammedFx3);
    fx3.DownloadFx2Data(0x40003000, code.data(), 3);
    // A download of no bytes is the jump command: its address becomes the program's entry point.
    fx3.DownloadFx2Data(0x40003000, nullptr, 0);
    EXPECT_EQ(fx3.WithState([](FakeDeviceState& state) { return state.mFx3EntryAddress; }), 0x40003000u);
    // The 32-bit address is split over the control request: the upper half 0x4000 goes in the
    // index and the lower half 0x3000 in the value.
    EXPECT_EQ(fx3.ControlLog()[0].mIndex, 0x4000);
    EXPECT_EQ(fx3.ControlLog()[0].mValue, 0x3000);
}

TEST(FakeUsbDeviceTest, ASecondStreamWhileOneRunsIsAProgrammingError) {
    // The assertion ends the process, so the calls run in a child whose output and manner of
    // ending can be examined.
    const auto result = TestSupport::RunInChildProcess([] {
        FakeUsbDevice device(DeviceType::Vantix8);
        // Holding keeps the first stream in progress, so the second StartStream is sure to overlap
        // it.
        device.SetStreamSource([](U64, U8*, U32) { return FakeStreamAction::HoldUntilStopped; });
        device.StartStream(UsbEndpoint(0x82, 512), 512, nullptr, nullptr, nullptr);
        device.StartStream(UsbEndpoint(0x82, 512), 512, nullptr, nullptr, nullptr);
    });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert: Called StartStream when mStreamInProgress was true. : false [ "));
}

} // namespace
