/*
 * Drives the professional device classes against a fake board with two FPGAs and compares the
 * register commands, ADC writes and log lines that come out. Most cases build a Board, which
 * brings the device up and empties the logs, then call one device method and match the exact
 * command bytes that follow. Failures come in two kinds: a RecoverableException, whose message
 * ErrorText hands back, and an assertion that ends the process, which has to run in a child
 * process whose output is examined. The revision in the board options decides which ADC path is
 * exercised, with the AD9637 on revision 1.
 */
#include "ModelTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/VantixProfessional16Device.h"
#include "vantix_interface/models/VantixProfessional8Device.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/FakeTwoFpgaBoard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using ModelTestSupport::CountOf;
using ModelTestSupport::kProfessionalAdcDefaults;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Bytes = std::vector<U8>;

// Gives the expected bytes for one command that writes these address and value pairs in the order
// listed. Order matters to the comparisons, so swapping two pairs is a mismatch even if the
// registers would end up the same.
Bytes WriteCommand(const std::vector<std::pair<U8, U8>>& pairs) {
    return WriteRegistersCommand(pairs);
}

Bytes ReadCommand(U8 address) {
    return ReadRegistersCommand({address});
}

// Runs the body and turns a RecoverableException into its message, so a case can compare text. A
// body that returns normally yields "no error", which keeps a missing exception from matching an
// expected message. Exceptions of other types are not caught here and fail the test.
std::string ErrorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const RecoverableException& error) {
        return error.what();
    }
    return "no error";
}

// A connected professional board, brought up; the logs and ADC writes of the bring-up are cleared.
struct Board {
    explicit Board(FakeTwoFpgaBoardOptions options = {}, DeviceType type = DeviceType::VantixPro8)
        : mCapture(std::make_unique<TestSupport::LockedStdoutCapture>()), mBoard(FakeTwoFpgaBoard::Make(type, options)) {
        // Types other than VantixPro16 get a VantixProfessional8Device, while the fake board is
        // made for the type exactly as passed. A further type would need its own branch to keep
        // the two in step.
        if (type == DeviceType::VantixPro16) {
            mDevice = std::make_unique<VantixProfessional16Device>(mBoard.Usb(), nullptr, false);
        } else {
            mDevice = std::make_unique<VantixProfessional8Device>(mBoard.Usb(), nullptr);
        }
        // Clearing comes last because constructing the device already talks to the board. Without
        // it, checks such as commands[0] or an empty command list would see bring-up traffic.
        mBoard.Usb()->ClearLogs();
        mBoard.ClearAdcWrites();
        mCapture->Clear();
    }
    std::vector<Bytes> Commands() const { return CommandBytes(mBoard.Usb()->CommandLog()); }
    // How often a line beginning with `prefix` was logged since the bring-up.
    size_t Logged(const std::string& prefix) const { return mCapture->LinesStartingWith(prefix).size(); }
    // Lets what follows reach the real standard output (for a child process that ends in an assertion).
    void StopCapture() { mCapture.reset(); }

    // Declaration order matters: the capture is made first, so it sees output from the bring-up,
    // and the device is destroyed first, while the fake board still exists. After StopCapture this
    // pointer is null, so Logged must not be called any more.
    std::unique_ptr<TestSupport::LockedStdoutCapture> mCapture;
    FakeTwoFpgaBoard mBoard;
    std::unique_ptr<VantixProfessionalDevice> mDevice;
};

// The range from -10 % to just under +10 % is cut into 64 steps of 0.3125 %, with code 32 at zero.
// For example 3.1 gives 13.1 / 0.3125 = 41.92, hence code 42. 0.15625 lies exactly between codes
// 32 and 33 and takes 32. Input beyond either end is clamped, so 50.0 gives 63 and -20.0 gives 0.
TEST(FullScaleCodeTest, PercentagesGiveTheNearestOfSixtyFourStepsTheLowerOnATie) {
    const struct {
        double mPercent;
        U16 mCode;
    } cases[] = {{-10.0, 0}, {-20.0, 0},   {0.0, 32},     {0.15625, 32}, {0.15626, 33}, {-0.15625, 31},
                 {9.6875, 63}, {50.0, 63}, {9.9, 63},    {-9.8, 1},     {3.1, 42}};
    for (const auto& c : cases) {
        EXPECT_EQ(FullScalePercentToCode(c.mPercent), c.mCode) << c.mPercent;
    }
    // Every code survives the trip through its percentage, so a value obtained from a code can be
    // stored and set again without drifting.
    for (U16 code = 0; code < 64; ++code) {
        EXPECT_EQ(FullScalePercentToCode(FullScaleCodeToPercent(code)), code);
    }
    EXPECT_DOUBLE_EQ(FullScaleCodeToPercent(0), -10.0);
    EXPECT_DOUBLE_EQ(FullScaleCodeToPercent(63), 9.6875);
}

TEST(AdcSettingsTest, DefaultsByModelAndOtherTypesAreProgrammingErrors) {
    AdcSettings orvane;
    orvane.SetDefault(DeviceType::Vantix8);
    EXPECT_EQ(orvane.mDriveCode, 5u);
    EXPECT_EQ(orvane.mTerminationCode, 6u);
    EXPECT_EQ(orvane.mRegister56, 2u);
    for (const DeviceType type : {DeviceType::VantixPro8, DeviceType::VantixPro16}) {
        AdcSettings professional;
        professional.SetDefault(type);
        EXPECT_EQ(professional.mDriveCode, 4u);
        EXPECT_EQ(professional.mTerminationCode, 7u);
        EXPECT_EQ(professional.mRegister56, 0u);
        EXPECT_EQ(professional.mDigitalGain, 1u);
        EXPECT_TRUE(professional.mFormatBit2);
        EXPECT_FALSE(professional.mFormatBit3);
    }
    // The assertion ends the process it happens in, so the call is made in a child. A false
    // mExited together with the assertion text shows that it died there and did not return.
    const auto result = TestSupport::RunInChildProcess([] { AdcSettings().SetDefault(DeviceType::Vantix16); });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert:  : false [ "));
}

TEST(Vantix2FpgaDeviceTest, InitAdcWritesTheTenAdcRegistersAfterTheControlRegister) {
    Board board;
    AdcSettings settings;
    settings.SetDefault(DeviceType::VantixPro8);
    board.mDevice->InitAdc(settings);
    EXPECT_EQ(board.mBoard.AdcWrites(), kProfessionalAdcDefaults);
    const std::vector<Bytes> commands = board.Commands();
    // One control register write plus one command for each of the ten ADC registers.
    ASSERT_EQ(commands.size(), 11u);
    EXPECT_EQ(commands[0], WriteCommand({{0, 0x80}}));
    // An ADC write is carried by three FPGA registers: 3 takes the ADC address, 4 the low byte and
    // 5 the high byte. Here ADC register 0x11 receives 0x0444, the default drive code 4 repeated
    // in three nibbles.
    EXPECT_EQ(commands[1], WriteCommand({{3, 0x11}, {4, 0x44}, {5, 0x04}}));

    board.mBoard.ClearAdcWrites();
    // Starting from the other model's defaults shows that the values follow the settings and not
    // the device class: drive code 5 becomes 0x555 and termination code 6 becomes 0x666. Gain 12
    // fills each nibble of 0xCCCC, and -10 % becomes code 0.
    settings.SetDefault(DeviceType::Vantix8);
    settings.mTestPattern = 4;
    settings.mDigitalGain = 12;
    settings.mFormatBit3 = true;
    settings.mFullScalePercent = -10.0;
    // Wider than the 16 bits an ADC register holds; the write expected below keeps the low part,
    // 0x2345.
    settings.mRegister50 = 0x1'2345;
    board.mDevice->InitAdc(settings);
    EXPECT_EQ(board.mBoard.AdcWrites(),
              (std::vector<FakeAdcWrite>{{0x11, 0x555}, {0x12, 0x666}, {0x25, 0}, {0x45, 1}, {0x2A, 0xCCCC},
                                         {0x2B, 0xCCCC}, {0x46, 12}, {0x50, 0x2345}, {0x55, 0}, {0x56, 2}}));
}

// Gain 13 is the first value refused, since 12 is accepted in the case above; a test pattern of 6
// is refused as well. The board is built inside the child, and the capture is dropped just before
// the call so that the assertion text reaches the output the parent reads.
TEST(Vantix2FpgaDeviceTest, InitAdcRefusesATestPatternOrGainPastItsRange) {
    for (const bool gain : {false, true}) {
        const auto result = TestSupport::RunInChildProcess([gain] {
            Board board;
            AdcSettings settings;
            settings.SetDefault(DeviceType::VantixPro8);
            (gain ? settings.mDigitalGain : settings.mTestPattern) = gain ? 13 : 6;
            board.StopCapture();
            board.mDevice->InitAdc(settings);
        });
        EXPECT_FALSE(result.mExited);
        EXPECT_THAT(result.mOutput, HasSubstr(gain ? "Assert: digital gain out of range. : false" : "Assert:  : false"));
    }
}

TEST(Vantix2FpgaDeviceTest, FullScaleIsSetOnRevisionZeroBoardsOnly) {
    Board revision0;
    revision0.mDevice->SetAdcFullScale(0.15625);
    EXPECT_THAT(revision0.mBoard.AdcWrites(), ElementsAre(FakeAdcWrite{0x55, 32}));

    // On revision 1 the call returns quietly without sending a command, so callers need not check
    // the revision first.
    Board revision1({.mRevision = 1});
    revision1.mDevice->SetAdcFullScale(5.0);
    EXPECT_THAT(revision1.Commands(), IsEmpty());
}

TEST(Vantix2FpgaDeviceTest, Ad9637WritesGoAsOneBatchWithTheHighAddressBits) {
    Board board({.mRevision = 1});
    board.mDevice->WriteAd9637Register(0x108, 0x05);
    // The address is split across two registers: 0x108 puts 0x08 in register 3 and 0x01 in
    // register 22. All four pairs travel in one command. Register 24, which selects the ADC for a
    // read, is not written.
    EXPECT_THAT(board.Commands(), ElementsAre(WriteCommand({{3, 0x08}, {22, 0x01}, {4, 0x05}, {5, 0x00}})));
    EXPECT_THAT(board.mBoard.AdcWrites(), ElementsAre(FakeAdcWrite{0x108, 0x05}));
    EXPECT_EQ(board.mBoard.Ad9637Registers(1).at(0x108), 0x05);

}

TEST(Vantix2FpgaDeviceTest, Ad9637ReadsSelectTheAdcRequestAndPollForTheReadFlag) {
    Board board({.mRevision = 1});
    board.mBoard.SetAd9637Register(0, 0x1234, 0x5A);
    board.mBoard.SetAd9637Register(1, 0x1234, 0xA5);
    EXPECT_EQ(board.mDevice->ReadAd9637Register(0x1234, 0), 0x5A);
    const std::vector<Bytes> commands = board.Commands();
    ASSERT_GE(commands.size(), 7u);
    // Register 73 is read once before the request and again once the poll has seen the read flag.
    // In between, register 24 selects the ADC, and the request puts 0x34 in register 3 and 0x92 in
    // register 22, which is the high address byte 0x12 with the top bit set to mark a read.
    EXPECT_EQ(commands[0], ReadCommand(73));
    EXPECT_EQ(commands[1], WriteCommand({{24, 2}}));
    EXPECT_EQ(commands[2], WriteCommand({{3, 0x34}, {22, 0x92}, {4, 0}, {5, 0}}));
    EXPECT_EQ(commands[3], ReadCommand(64));
    EXPECT_EQ(commands[4], ReadCommand(74));
    EXPECT_EQ(commands[5], ReadCommand(73));
    EXPECT_EQ(board.mDevice->ReadAd9637Register(0x1234, 1), 0xA5);
    EXPECT_EQ(board.Logged("expected read flag to be cleared."), 0u);

}

TEST(Vantix2FpgaDeviceTest, Ad9637ValuesPastEightBitsAndAThirdAdcAreProgrammingErrors) {
    const auto value = TestSupport::RunInChildProcess([] {
        // 0x100 is the smallest value that no longer fits in eight bits.
        Board inner({.mRevision = 1});
        inner.StopCapture();
        inner.mDevice->WriteAd9637Register(0x15, 0x100);
    });
    EXPECT_FALSE(value.mExited);
    EXPECT_THAT(value.mOutput, HasSubstr("Assert: invalid ADC data, exceedes 8 bits. : false"));

    const auto index = TestSupport::RunInChildProcess([] {
        Board inner({.mRevision = 1});
        inner.StopCapture();
        inner.mDevice->ReadAd9637Register(0x10, 2);
    });
    EXPECT_FALSE(index.mExited);
    EXPECT_THAT(index.mOutput, HasSubstr("Assert:  : false"));
}

TEST(Vantix2FpgaDeviceTest, Ad9637ReadFailsAfterSixPollsWithoutTheReadFlag) {
    Board board({.mRevision = 1, .mAd9637AnswersReads = false});
    EXPECT_EQ(ErrorText([&] { board.mDevice->ReadAd9637Register(0x10, 0); }),
              "Recoverable Exception: failure reading value");
    // Each poll reads registers 64 and 74 once, so six of each means that the wait is bounded at
    // six polls. The failure is a recoverable exception, not an assertion, so a caller can handle
    // it.
    EXPECT_EQ(CountOf(board.Commands(), ReadCommand(74)), 6u);
    EXPECT_EQ(CountOf(board.Commands(), ReadCommand(64)), 6u);
}

TEST(Vantix2FpgaDeviceTest, AReadFlagThatStaysUpIsLoggedAndTheValueStillReturned) {
    Board board({.mRevision = 1, .mReadFlagStays = true});
    board.mBoard.SetAd9637Register(0, 0x01, 0x77);
    EXPECT_EQ(board.mDevice->ReadAd9637Register(0x01, 0), 0x77);
    EXPECT_EQ(board.Logged("expected read flag to be cleared."), 1u);
}

TEST(Vantix2FpgaDeviceTest, ClockManagerResetAndStatusFlags) {
    Board board;
    board.mDevice->ResetDcms();
    // The first write sets bits 1 to 4 together, and each later write clears one more: bit 1, then
    // 2, then 4, then 3. The order of release is part of what is checked.
    EXPECT_THAT(board.Commands(), ElementsAre(WriteCommand({{0, 0x1E}}), WriteCommand({{0, 0x1C}}),
                                              WriteCommand({{0, 0x18}}), WriteCommand({{0, 0x08}}),
                                              WriteCommand({{0, 0x00}})));

    // 0x15 sets bits 0, 2 and 4 of the first status register and 0x04 sets bit 2 of the second.
    // Six flags come up from these four bits because the fake board also reports both clock
    // managers as locked.
    board.mBoard.SetStatusFlags(0x15, 0x04);
    const FpgaStatus status = board.mDevice->ReadFpgaStatus();
    EXPECT_TRUE(status.mMasterFifoOverflow);
    EXPECT_FALSE(status.mDigitalFifoOverflow);
    EXPECT_TRUE(status.mAnalogFifoOverflow);
    EXPECT_FALSE(status.mAnalogFsmError);
    EXPECT_TRUE(status.mDigitalFsmError);
    EXPECT_TRUE(status.mMainDcmLocked);
    EXPECT_TRUE(status.mSlowDcmLocked);
    EXPECT_FALSE(status.mReadFlag);
    EXPECT_FALSE(status.mAdc1Bitslip);
    EXPECT_TRUE(status.mAdc2Bitslip);

    // Decoding works on plain register values without a device. Bits 0 and 1 of the second value
    // supply the read flag and the first ADC's bitslip flag.
    const FpgaStatus bits = FpgaStatus::FromRegisters(0x80, 0x03);
    EXPECT_TRUE(bits.mStatusBit7);
    EXPECT_TRUE(bits.mReadFlag);
    EXPECT_TRUE(bits.mAdc1Bitslip);
    EXPECT_FALSE(bits.mMainDcmLocked);
}

TEST(Vantix2FpgaDeviceTest, PoweringTheAnalogFrontEndFollowsTheLinkAndTheRevision) {
    const struct {
        U16 mMaxPacketSize;
        bool mOverride;
        U8 mPower;
    } cases[] = {{512, false, 1}, {512, true, 3}, {1024, false, 3}, {1024, true, 3}};
    for (const auto& c : cases) {
        Board board({.mMaxPacketSize = c.mMaxPacketSize});
        board.mDevice->SetAnalogEnabled(true, c.mOverride);
        // Checking the front of the log pins the order: the power register is written before the
        // ADC is touched, both when switching on and when switching off.
        EXPECT_EQ(board.Commands().front(), WriteCommand({{21, c.mPower}})) << c.mMaxPacketSize;
        EXPECT_THAT(board.mBoard.AdcWrites(), ElementsAre(FakeAdcWrite{0x0F, 0}));
        board.mBoard.ClearAdcWrites();
        board.mBoard.Usb()->ClearLogs();
        board.mDevice->SetAnalogEnabled(false, c.mOverride);
        EXPECT_EQ(board.Commands().front(), WriteCommand({{21, 0}}));
        EXPECT_THAT(board.mBoard.AdcWrites(), ElementsAre(FakeAdcWrite{0x0F, 0x100}));
    }

    // Revision 1 switches its ADC through register 0x08 instead of 0x0F, with three writes in
    // sequence to enable it and a single one to power it down.
    Board revision1({.mRevision = 1});
    revision1.mDevice->SetAnalogEnabled(true, false);
    EXPECT_THAT(revision1.mBoard.AdcWrites(),
                ElementsAre(FakeAdcWrite{0x08, 0x00}, FakeAdcWrite{0x08, 0x03}, FakeAdcWrite{0x08, 0x00}));
    revision1.mBoard.ClearAdcWrites();
    revision1.mDevice->SetAnalogEnabled(false, false);
    EXPECT_THAT(revision1.mBoard.AdcWrites(), ElementsAre(FakeAdcWrite{0x08, 0x01}));
    // With the ADC powered down, the fake's clock managers lose lock by default, so neither
    // warning may appear.
    EXPECT_EQ(revision1.Logged("Main DCM locked after PD"), 0u);
    EXPECT_EQ(revision1.Logged("Slow DCM locked after PD"), 0u);
}

TEST(Vantix2FpgaDeviceTest, ClockManagersStillLockedAfterPowerDownAreOnlyLogged) {
    Board board({.mRevision = 1, .mDcmsLockWithAdcPoweredDown = true});
    board.mDevice->SetAd9637Enabled(false);
    EXPECT_EQ(board.Logged("Main DCM locked after PD"), 1u);
    EXPECT_EQ(board.Logged("Slow DCM locked after PD"), 1u);

    Board revision0;
    // The revision is checked before anything is sent, so the refused call leaves the board
    // untouched.
    EXPECT_THAT(ErrorText([&] { revision0.mDevice->SetAd9637Enabled(true); }),
                HasSubstr("the AD9637 is on revision-1 boards only"));
    EXPECT_THAT(revision0.Commands(), IsEmpty());
}

TEST(Vantix2FpgaDeviceTest, BoardRevisionIsWrittenAndCheckedByReadingItBack) {
    Board board({.mRevision = std::nullopt});
    U8 revision = 99;
    // With no revision stored the read returns false and leaves the output argument alone, which
    // the marker value 99 proves.
    EXPECT_FALSE(board.mDevice->ReadBoardRevision(revision));
    EXPECT_EQ(revision, 99);

    board.mDevice->SetBoardRevision(1, 2, true);
    const Bytes eeprom = board.mBoard.Usb()->WithState([](FakeDeviceState& state) { return state.mEeprom; });
    // The record takes six bytes from offset 32. Both numbers are stored as raw bytes, not as
    // digit characters, and ReadBoardRevision hands back the first of them.
    EXPECT_EQ(Bytes(eeprom.begin() + 32, eeprom.begin() + 38), (Bytes{'R', 'E', 'V', 1, '.', 2}));
    EXPECT_TRUE(board.mDevice->ReadBoardRevision(revision));
    EXPECT_EQ(revision, 1);
    board.mDevice->SetBoardRevision(0, 0, false);
    EXPECT_TRUE(board.mDevice->ReadBoardRevision(revision));
    EXPECT_EQ(revision, 0);

    // The write has no effect now, so the readback finds the 0 stored just before and reports it
    // against the expected 1.
    board.mBoard.Usb()->WithState([](FakeDeviceState& state) { state.mEepromWriteProtected = true; });
    EXPECT_EQ(ErrorText([&] { board.mDevice->SetBoardRevision(1, 0, false); }),
              "Recoverable Exception: wrote incorrect revision to EEPROM. value written: 0, value expected: 1");

    // On a board that never had a revision, the same blocked write leaves nothing to read back, so
    // the other message appears.
    Board blank({.mRevision = std::nullopt});
    blank.mBoard.Usb()->WithState([](FakeDeviceState& state) { state.mEepromWriteProtected = true; });
    EXPECT_EQ(ErrorText([&] { blank.mDevice->SetBoardRevision(1, 0, false); }),
              "Recoverable Exception: unsuccessfully wrote board revision to EEPROM - readback failed");
}

} // namespace
