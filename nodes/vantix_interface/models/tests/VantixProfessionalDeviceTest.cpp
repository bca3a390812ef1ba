/*
 * Drives the 8- and 16-channel Vantix Professional devices against a fake two-FPGA board and
 * checks what they send, log, throw and report. A test makes a board, brings a device up on it
 * through Connect, usually clears the board's logs, then acts and compares the recorded commands
 * with an exact expected sequence. Captures run through StartSampling, Stop and JoinStreamThreads,
 * with a recorder collecting buffers and errors. Faults are injected before Connect to make
 * bring-up fail, or after it to make a later call fail. The message callback is process-wide
 * state, so a helper object sets and clears it.
 */
#include "ModelTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/CaptureParameterBatch.h"
#include "vantix_interface/models/VantixProfessional16Device.h"
#include "vantix_interface/models/VantixProfessional8Device.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/testing/AdvancedSettingsHelpers.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/FakeTwoFpgaBoard.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ModelTestSupport::Commands;
using ModelTestSupport::CountOf;
using ModelTestSupport::kProfessionalAdcDefaults;
using ModelTestSupport::ProgressCall;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Bytes = std::vector<U8>;

// The commands from the first one equal to `first` on.
std::vector<Bytes> CommandsFrom(const FakeTwoFpgaBoard& board, const Bytes& first) {
    // When no command equals `first`, find returns the end and the result is empty, so callers
    // check the size before they index into it.
    const std::vector<Bytes> all = Commands(board);
    return std::vector<Bytes>(std::find(all.begin(), all.end(), first), all.end());
}

// Chooses the class from the type the fake USB device reports; a type other than VantixPro16 gets
// the 8-channel class. The power override reaches only the 16-channel constructor and is dropped
// for an 8-channel board.
std::unique_ptr<VantixProfessionalDevice> Connect(const FakeTwoFpgaBoard& board,
                                                  VantixAnalyzerDevice::ProgressCallback progress = nullptr,
                                                  bool overridePowerLimit = false) {
    if (board.Usb()->GetDeviceType() == DeviceType::VantixPro16) {
        return std::make_unique<VantixProfessional16Device>(board.Usb(), std::move(progress), overridePowerLimit);
    }
    return std::make_unique<VantixProfessional8Device>(board.Usb(), std::move(progress));
}

// Turns the outcome of construction into text, so that one comparison covers both success and
// failure. A device that does come up is destroyed at once, because the returned pointer is
// discarded. Exceptions that are not RecoverableException pass through to the test.
std::string ConstructionError(const FakeTwoFpgaBoard& board) {
    try {
        // Bring-up runs inside the constructor, so a failed board check surfaces here as an
        // exception and no device object is left behind.
        Connect(board);
    } catch (const RecoverableException& error) {
        return error.what();
    }
    return "constructed";
}

// Sets the process-wide device message callback for one test.
class MessageCollector {
public:
    // The callback captures `this`, so the collector has to stay in place while it is set. Declare
    // it before the device is connected, since messages can arrive during construction.
    MessageCollector() {
        gDeviceMessageCallback.Set([this](const std::string& text) { mMessages.push_back(text); });
    }
    // The callback is cleared, not put back to an earlier one, so two collectors must not overlap:
    // the first to go would silence the other.
    ~MessageCollector() { gDeviceMessageCallback.Set(nullptr); }
    std::vector<std::string> mMessages;
};

// The AD9637 at bring-up: reset, output mode 0x21, no test mode, the fixed set-up; powered down, powered up with the
// clock-manager checks, powered down again.
const std::vector<FakeAdcWrite> kAd9637BringUp{{0x08, 0x03}, {0x08, 0x00}, {0x15, 0x21}, {0x0D, 0x00},
                                               {0x21, 0xC2}, {0x05, 0x0F}, {0x04, 0x0F}, {0x10, 0x00},
                                               {0x18, 0x04}, {0x08, 0x01}, {0x08, 0x00}, {0x08, 0x03},
                                               {0x08, 0x00}, {0x08, 0x01}};

// Digital channels 0 and 1 and analog channel 0 at the first rates the device offers with the ADC at 6.25 MHz.
DeviceSettings MixedCapture(VantixAnalyzerDevice& device) {
    // Starts from the device's own settings, so channel count, speed and power limits match the
    // connected board. A missing rate option is recorded as a test failure, but the settings are
    // still returned, because a fatal assertion cannot be used in a function that returns a value.
    DeviceSettings settings = device.GetDeviceSettings();
    EnableChannels(settings, {0, 1}, {0});
    EXPECT_TRUE(SelectFirstMixedOption(settings, 6'250'000, 6'250'000));
    return settings;
}

// Covers boards with and without a stored revision. Revision 0 and no revision share one ADC
// sequence and revision 1 has another, while the final state of the front end is checked the same
// way for all four.
TEST(VantixProfessionalDeviceBringUpTest, BoardsOfBothModelsAndRevisionsComeUpConfiguredAndPoweredDown) {
    const struct {
        DeviceType mType;
        std::optional<U8> mRevision;
    } cases[] = {{DeviceType::VantixPro8, std::nullopt},
                 {DeviceType::VantixPro8, 1},
                 {DeviceType::VantixPro16, 0},
                 {DeviceType::VantixPro16, 1}};
    for (const auto& c : cases) {
        // The trace number is the type times ten plus the revision, with 9 as the last digit for a
        // board without one.
        SCOPED_TRACE(static_cast<int>(c.mType) * 10 + c.mRevision.value_or(9));
        TestSupport::LockedStdoutCapture capture;
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(c.mType, {.mRevision = c.mRevision});
        // A negative temperature checks that the sign survives from the board's answer to the log
        // line.
        board.Usb()->WithState([](FakeDeviceState& state) { state.mTemperatureC = -5; });
        std::vector<ProgressCall> progress;
        auto device = Connect(board, [&](bool done, double fraction) { progress.push_back({done, fraction}); });

        EXPECT_EQ(device->GetDeviceId().GetType(), c.mType);
        EXPECT_EQ(device->GetBoardRevision(), c.mRevision.value_or(0));
        EXPECT_EQ(device->IsBoardRevisionFound(), c.mRevision.has_value());
        EXPECT_TRUE(board.Usb()->WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
        const U32 length = board.Usb()->WithState(
            [](FakeDeviceState& state) { return static_cast<U32>(state.mExpectedBitstream.size()); });
        // Rounds up to whole sections of 1,020 bytes, the last of which may be partly filled:
        // 2,041 bytes give (2,041 + 1,019) / 1,020 = 3 sections.
        EXPECT_EQ(board.Usb()->WithState([](FakeDeviceState& state) { return state.mConfigurationSections; }),
                  (length + 1'019) / 1'020);
        // Stops the test here if there was no progress call, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(progress.back().mDone);
        EXPECT_EQ(progress.back().mFraction, 1.0);

        // A missing revision is treated as 0, so both cases expect the default ADC writes followed
        // by one more to register 0x0F.
        if (c.mRevision.value_or(0) == 0) {
            std::vector<FakeAdcWrite> expected = kProfessionalAdcDefaults;
            expected.push_back({0x0F, 0x100});
            EXPECT_EQ(board.AdcWrites(), expected);
        } else {
            EXPECT_EQ(board.AdcWrites(), kAd9637BringUp);
        }
        // The front end is left powered down, the threshold at 3.3 V, the bitslip flags cleared.
        const std::vector<Bytes> all = Commands(board);
        // The first write of 0x40 to register 0 marks the point from which the closing steps are
        // checked. The command just before it must have set the same register to 0.
        const auto ready = std::find(all.begin(), all.end(), WriteRegistersCommand({{0, 0x40}}));
        ASSERT_NE(ready, all.end());
        EXPECT_EQ(*(ready - 1), WriteRegistersCommand({{0, 0}}));
        const std::vector<Bytes> tail(ready, all.end());
        // Four commands are the fewest that keep the marker, the threshold write and the last two
        // commands apart, so the indexing below cannot make one command count twice.
        ASSERT_GE(tail.size(), 4u);
        EXPECT_EQ(tail[1], WriteRegistersCommand({{18, 4}}));
        EXPECT_EQ(tail.back(), Bytes{0x86});
        EXPECT_EQ(tail[tail.size() - 2], ReadRegistersCommand({25}));
        // Register 21 holds the front end's power state; captures write 3 or 1 to it to power up
        // and 0 to power down.
        EXPECT_EQ(board.Usb()->WithState([](FakeDeviceState& state) { return state.mRegisters[21]; }), 0);

        const std::string text = capture.Text();
        EXPECT_THAT(text, HasSubstr("SUPER SPEED [ "));
        EXPECT_THAT(text, HasSubstr("Emulated board, firmware 1.0 [ "));
        // With no stored revision the log must say that 0 was assumed, so a board that really
        // stores 0 can be told from one that stores nothing.
        EXPECT_THAT(text, HasSubstr(c.mRevision ? "Vantix Pro PCB revision: " + std::to_string(*c.mRevision) + " [ "
                                                : std::string("Vantix Pro PCB revision not set. Identified as 0.")));
        EXPECT_THAT(text, HasSubstr("temp: -5.000000 C [ "));
        EXPECT_TRUE(board.Usb()->UnknownCommands().empty());
    }
}

// With 512-byte packets a section carries 508 bytes, again rounded up: 1,017 bytes would give
// (1,017 + 507) / 508 = 3 sections. The reported interface speed drops to 1.
TEST(VantixProfessionalDeviceBringUpTest, AHighSpeedBoardLoadsItsImageInSmallerSections) {
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::VantixPro16, {.mMaxPacketSize = 512});
    auto device = Connect(board);
    const U32 length = kProfessional16Revision0BitstreamLength;
    EXPECT_EQ(board.Usb()->WithState([](FakeDeviceState& state) { return state.mConfigurationSections; }),
              (length + 507) / 508);
    EXPECT_EQ(device->GetInterfaceSpeed(), 1u);
    EXPECT_THAT(capture.Text(), HasSubstr("regular speed. [ "));
}

// The revision is checked before the image is loaded, so an unsupported board is left
// unconfigured. The user gets one message through the callback, the log gets both revision
// numbers, and the caller gets the exception.
TEST(VantixProfessionalDeviceBringUpTest, ANewerRevisionAsksForAnUpdateAndMakesNoDevice) {
    MessageCollector messages;
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8, {.mRevision = 2});
    EXPECT_EQ(ConstructionError(board), "Recoverable Exception: device revision is not supported.");
    ASSERT_EQ(messages.mMessages.size(), 1u);
    EXPECT_THAT(messages.mMessages[0],
                testing::StartsWith("This software needs to be updated to work with the attached device.\n"
                                    "Please update your software at "));
    EXPECT_THAT(capture.Text(), HasSubstr("newer revision detected than supported. detected revision: 2. latest "
                                          "supported revision: 1 [ "));
    EXPECT_EQ(CountOf(Commands(board), Bytes{0x7E}), 0u) << "nothing was loaded";
}

// Each board carries a single fault, so the error text shows which check failed. The clock-manager
// and bitslip cases use revision 1 boards; bit 0x02 stands for the first ADC and 0x04 for the
// second.
TEST(VantixProfessionalDeviceBringUpTest, FailedBoardChecksMakeNoDevice) {
    const struct {
        DeviceType mType;
        FakeTwoFpgaBoardOptions mOptions;
        const char* mError;
    } cases[] = {
        {DeviceType::VantixPro8, {.mRevision = 1, .mMainDcmLocks = false}, "Main DCM didn't lock"},
        {DeviceType::VantixPro8, {.mRevision = 1, .mSlowDcmLocks = false}, "Slow DCM didn't lock"},
        {DeviceType::VantixPro16, {.mRevision = 1, .mStuckBitslip = 0x02}, "ADC 1 bitslip detected"},
        {DeviceType::VantixPro16, {.mRevision = 1, .mStuckBitslip = 0x04}, "ADC 2 bitslip detected"},
    };
    TestSupport::LockedStdoutCapture capture;
    for (const auto& c : cases) {
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(c.mType, c.mOptions);
        EXPECT_EQ(ConstructionError(board), std::string("Recoverable Exception: ") + c.mError);
    }
    // An 8-channel board has no second ADC to check.
    FakeTwoFpgaBoard eight = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8, {.mRevision = 1, .mStuckBitslip = 0x04});
    EXPECT_EQ(ConstructionError(eight), "constructed");

    FakeTwoFpgaBoard wrongImage = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8);
    // Flipping one bit of the image the fake expects makes the image the device loads differ from
    // it, which has to surface as a failed download.
    wrongImage.Usb()->WithState([](FakeDeviceState& state) { state.mExpectedBitstream.back() ^= 1; });
    EXPECT_EQ(ConstructionError(wrongImage), "Recoverable Exception: Vantix Professional Bitstream failed to download.");

    FakeTwoFpgaBoard missing = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8);
    // Two endpoints are too few. The error is checked both straight from Init and through device
    // construction, where the message gives the count found.
    missing.Usb()->SetEndpoints({{0x01, 1024}, {0x81, 1024}});
    EXPECT_THROW(missing.Usb()->Init(nullptr), RecoverableException);
    EXPECT_EQ(ConstructionError(missing), "Recoverable Exception: Incorrect endpoint count 2");
}

TEST(VantixProfessionalDeviceTest, SixteenChannelsOnUsb2OfferTheUpperEightOnlyWithThePowerOverride) {
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::VantixPro16, {.mMaxPacketSize = 512});
    auto device = Connect(board);
    // Asks the device for new settings on each call, so the same device can be compared before and
    // after the override changes. It also checks for each channel that digital and analog
    // capability agree and that the range is -10 V to 10 V.
    const auto capabilities = [&] {
        const DeviceSettings settings = device->GetDeviceSettings();
        std::vector<ChannelCapability> result;
        for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
            const ChannelConfiguration& configuration = settings.ChannelConfigByIndex(channel);
            EXPECT_EQ(configuration.GetDigitalCapability(), configuration.GetAnalogCapability());
            EXPECT_EQ(configuration.GetMinimumVoltage(), -10.0f);
            EXPECT_EQ(configuration.GetMaximumVoltage(), 10.0f);
            result.push_back(configuration.GetDigitalCapability());
        }
        return result;
    };
    // Channels 0 to 7 stay toggleable, and 8 to 15 are disabled by the hardware until the override
    // is set.
    std::vector<ChannelCapability> expected(16, ChannelCapability::Toggleable);
    std::fill(expected.begin() + 8, expected.end(), ChannelCapability::HardwareDisabled);
    EXPECT_EQ(capabilities(), expected);
    device->SetOverrideUsb2PowerLimit(true);
    EXPECT_EQ(capabilities(), std::vector<ChannelCapability>(16, ChannelCapability::Toggleable));

    FakeTwoFpgaBoard eightBoard = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8, {.mMaxPacketSize = 512});
    auto eight = Connect(eightBoard);
    const DeviceSettings settings = eight->GetDeviceSettings();
    EXPECT_EQ(settings.ChannelCount(), 8u);
    EXPECT_EQ(settings.GetUsbSpeed(), 1u);
    // The order matters because a voltage level is an index into three thresholds. New settings
    // select the first one, although bring-up leaves the board itself at 3.3 V.
    EXPECT_THAT(settings.GetThresholdOptions(), ElementsAre("1.2 Volts", "1.8 Volts", "3.3+ Volts"));
    EXPECT_EQ(settings.GetThresholdOption(), "1.2 Volts");
    EXPECT_EQ(settings.GetAnalogBitsPerSample(), 12u);
    EXPECT_EQ(settings.GetPerformanceInterfaceType(), PerformanceInterfaceType::AnalogAdvanced);
}

// A device built from a DeviceId alone has no USB connection, so its calls must return fixed
// values or do nothing. It reports speed 2, and all sixteen channels can be toggled without the
// power override.
TEST(VantixProfessionalDeviceTest, SimulatedDevicesHaveFullPowerAndTouchNoHardware) {
    VantixProfessional16Device device(DeviceId(5, DeviceType::VantixPro16));
    EXPECT_EQ(device.GetInterfaceSpeed(), 2u);
    EXPECT_EQ(device.GetLedType(), 2u);
    EXPECT_EQ(device.GetTemperatureC(), 37.0);
    device.SetRgbLed(1, 2, 3);
    const DeviceSettings settings = device.GetDeviceSettings();
    EXPECT_TRUE(settings.IsFakeDevice());
    EXPECT_EQ(settings.GetDeviceId(), DeviceId(5, DeviceType::VantixPro16));
    for (U32 channel = 0; channel < 16; ++channel) {
        EXPECT_TRUE(settings.ChannelConfigByIndex(channel).IsAnalogToggleable());
    }
    VantixProfessional8Device eight(DeviceId(6, DeviceType::VantixPro8));
    EXPECT_EQ(eight.GetDeviceSettings().ChannelCount(), 8u);
}

TEST(VantixProfessionalDeviceTest, LedTemperatureInfoStringAndThreshold) {
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8);
    auto device = Connect(board);
    // Drops the bring-up traffic so that the checks below see only what these calls send.
    board.Usb()->ClearLogs();

    device->SetRgbLed(10, 20, 30);
    EXPECT_EQ(Commands(board).back(), WriteRegistersCommand({{15, 10}, {16, 20}, {17, 30}}));
    // Five wrong probe answers are enough to make the call give up. The probe comes before the
    // register write, so the new colour must not reach the board.
    board.Usb()->WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 5; });
    board.Usb()->ClearLogs();
    try {
        device->SetRgbLed(1, 1, 1);
        ADD_FAILURE() << "an unresponsive device took the LED";
    } catch (const RecoverableException& error) {
        EXPECT_STREQ(error.what(), "Recoverable Exception: Device unresponsive");
    }
    EXPECT_EQ(CountOf(Commands(board), WriteRegistersCommand({{15, 1}, {16, 1}, {17, 1}})), 0u);

    EXPECT_EQ(device->GetTemperatureC(), 41.0);
    // Without a handler the fake does not know command 0x86, the temperature request. The fake has
    // to be told to expect that. A failed reading is logged once and returned as 0.0, not thrown.
    board.Usb()->RemoveCommandHandler(0x86);
    board.Usb()->ExpectUnknownCommands(true);
    EXPECT_EQ(device->GetTemperatureC(), 0.0);
    EXPECT_THAT(capture.LinesStartingWith("Failed to read device temperature"), testing::SizeIs(1));

    // The info string is limited to 128 characters, so 200 are cut to 128.
    board.Usb()->WithState([](FakeDeviceState& state) { state.mInfoString = std::string(200, 'x'); });
    EXPECT_EQ(device->GetDeviceInfoString(), std::string(128, 'x'));
    // The explicit length of 12 keeps the embedded zero byte: 7 characters, the zero and the 4 of
    // \"tail\". The device must end the string at that zero.
    board.Usb()->WithState([](FakeDeviceState& state) { state.mInfoString = std::string("FX3 2.1\0tail", 12); });
    EXPECT_EQ(device->GetDeviceInfoString(), "FX3 2.1");

    board.Usb()->ClearLogs();
    // Level 1 is written to register 18 as 2, just as the 3.3 V threshold, the third option, was
    // written as 4 at bring-up. The exact match below also shows that neither call sends anything
    // extra.
    device->SetVoltageLevel(1);
    device->SendAssertTestCommand();
    EXPECT_THAT(Commands(board), ElementsAre(WriteRegistersCommand({{18, 2}}), Bytes{0x8A}));
}

// The assertion ends the process, so it is provoked in a child process and shows as a child that
// did not exit normally. Valid levels are 0 to 2, which makes 3 the first bad one; a simulated
// device is enough to reach the check.
TEST(VantixProfessionalDeviceTest, AVoltageLevelPastTheThirdIsAProgrammingError) {
    const auto result = TestSupport::RunInChildProcess([] {
        VantixProfessional8Device simulated(DeviceId(1, DeviceType::VantixPro8));
        simulated.SetVoltageLevel(3);
    });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput, HasSubstr("Assert: invalid voltage level : false"));
}

// A capture end to end: front end powered, parameters written and confirmed, the start command, the stream started;
// the stream thread starts the data source, hands the transfers on, and at the end stops the source, sends the stop
// command, powers the front end down and reads the status.
TEST(VantixProfessionalDeviceCaptureTest, ACaptureRunsFromStartToStopOnTheStreamThread) {
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8);
    auto device = Connect(board);
    board.Usb()->ClearLogs();
    board.ClearAdcWrites();
    // The source delivers three buffers and then holds, so the buffer count does not depend on how
    // quickly Stop arrives.
    board.Usb()->SetStreamSource(DeliverThenHold(3));
    CaptureRecorder recorder;
    recorder.Attach(*device);

    DeviceSettings settings = MixedCapture(*device);
    device->StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForBuffers(3));
    device->Stop();
    // The stop commands are sent from the stream thread, so the command log is complete only after
    // the join.
    device->JoinStreamThreads();

    const U32 transferSize = device->ComputeIdealTransferSize(settings.GetCaptureBitRate());
    const std::vector<std::vector<U8>> buffers = recorder.Buffers();
    ASSERT_EQ(buffers.size(), 3u);
    for (U64 i = 0; i < buffers.size(); ++i) {
        ASSERT_EQ(buffers[i].size(), transferSize);
        // Byte 5 of buffer i lies at stream offset i * transferSize + 5, so a lost, repeated or
        // reordered transfer would show a byte from the wrong place.
        EXPECT_EQ(buffers[i][5], DefaultStreamByte(i * transferSize + 5));
    }
    EXPECT_THAT(recorder.Errors(), IsEmpty());
    EXPECT_THAT(recorder.BufferIds(), Contains(device->GetDeviceId()));

    const std::vector<std::pair<U8, U8>> batch = BuildCaptureParameterBatch(settings, 8, 500'000'000, 50'000'000);
    std::vector<U8> registers;
    // The read-back asks for the same registers in the same order as the batch wrote them, so the
    // expected read command is built from the batch itself.
    for (const auto& pair : batch) {
        registers.push_back(pair.first);
    }
    const std::vector<Bytes> commands = CommandsFrom(board, WriteRegistersCommand({{21, 3}}));
    // The checks below index up to 11, so fewer than twelve commands must end the test here.
    ASSERT_GE(commands.size(), 12u);
    EXPECT_EQ(commands[1], WriteRegistersCommand({{3, 0x0F}, {4, 0}, {5, 0}})) << "the ADC out of power-down";
    EXPECT_EQ(commands[2], WriteRegistersCommand(batch));
    EXPECT_EQ(commands[3], ReadRegistersCommand(registers));
    EXPECT_EQ(commands[4], Bytes{0x01});
    // Writing 1 to register 0 starts the data source and writing 0 stops it. The start command
    // 0x01 has to come before the source runs, and the source has to stop before the stop command
    // 0x02.
    EXPECT_EQ(commands[5], WriteRegistersCommand({{0, 1}}));
    EXPECT_EQ(commands[6], WriteRegistersCommand({{0, 0}}));
    EXPECT_EQ(commands[7], Bytes{0x02});
    EXPECT_EQ(commands[8], WriteRegistersCommand({{21, 0}}));
    // The last value changes from 0 to 1 compared with the write at power-up, which puts the ADC
    // back into power-down.
    EXPECT_EQ(commands[9], WriteRegistersCommand({{3, 0x0F}, {4, 0}, {5, 1}}));
    EXPECT_EQ(commands[10], ReadRegistersCommand({64}));
    EXPECT_EQ(commands[11], ReadRegistersCommand({74}));
    EXPECT_EQ(board.Usb()->StreamsStarted(), 1u);
    EXPECT_EQ(board.Usb()->HostSeed(), board.Usb()->DeviceSeed());

    // The mix ratio the board is given is the one the disaggregator takes the stream apart with.
    U32 digitalWords = 0;
    U32 analogWords = 0;
    U32 wordsPerChannel = 0;
    U32 groupsPerChannel = 0;
    const SampleRateOption option = settings.GetSampleRateOption();
    // Recomputes the mix for two digital channels and one analog channel with 12-bit samples; the
    // last four arguments receive the results. Register 13 must carry the analog words and
    // register 14 the digital ones.
    DeviceCalculateMixRate(2, 1, option.DigitalSampleRateHz(), option.AnalogPhysicalSampleRateHz(), 32, 12,
                           digitalWords, analogWords, wordsPerChannel, groupsPerChannel);
    EXPECT_THAT(batch, Contains(std::pair<U8, U8>(13, analogWords)));
    EXPECT_THAT(batch, Contains(std::pair<U8, U8>(14, digitalWords)));
}

// The first reply byte must be 7 for the capture to start. A nonzero second byte is only logged:
// {7, 1} logs an error and still streams, while {6, 0} logs one and fails.
TEST(VantixProfessionalDeviceCaptureTest, OnlyTheStatusByteOfTheStartReplyDecides) {
    const struct {
        std::array<U8, 2> mReply;
        bool mStarts;
        const char* mLogged;
    } cases[] = {
        {{7, 0}, true, nullptr},
        {{7, 1}, true, "Start command error. Error: 7 CY Error: 1"},
        {{6, 0}, false, "Start command error. Error: 6 CY Error: 0"},
    };
    for (const auto& c : cases) {
        TestSupport::LockedStdoutCapture capture;
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::VantixPro8);
        auto device = Connect(board);
        board.Usb()->ClearLogs();
        board.Usb()->SetStreamSource(DeliverThenHold(1));
        board.Usb()->WithState([&](FakeDeviceState& state) { state.mStartReply = c.mReply; });
        CaptureRecorder recorder;
        recorder.Attach(*device);
        DeviceSettings settings = MixedCapture(*device);
        device->StartSampling(settings);
        if (c.mStarts) {
            ASSERT_TRUE(recorder.WaitForBuffers(1));
            EXPECT_THAT(recorder.Errors(), IsEmpty());
        }
        // Stop and join also run when the start was refused, so they must cope with a stream that
        // was never started.
        device->Stop();
        device->JoinStreamThreads();
        EXPECT_EQ(board.Usb()->StreamsStarted(), c.mStarts ? 1u : 0u);
        EXPECT_EQ(capture.LinesStartingWith("Start command error.").size(), c.mLogged != nullptr ? 1u : 0u);
        if (c.mLogged != nullptr) {
            EXPECT_THAT(capture.Text(), HasSubstr(c.mLogged));
        }
        if (!c.mStarts) {
            const std::vector<CaptureRecorder::Error> errors = recorder.Errors();
            // A refused start must be reported exactly once, and with the id of the device, so
            // that a listener can tell which device failed.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].mCode, VantixExceptionType::DeviceSetupFailure);
            EXPECT_EQ(errors[0].mDeviceId, device->GetDeviceId());
            // Put back to rest: the source stopped, the stop command sent, the front end powered down.
            const std::vector<Bytes> cleanUp = CommandsFrom(board, Bytes{0x01});
            ASSERT_GE(cleanUp.size(), 4u);
            EXPECT_EQ(cleanUp[1], WriteRegistersCommand({{0, 0}}));
            EXPECT_EQ(cleanUp[2], Bytes{0x02});
            EXPECT_EQ(cleanUp[3], WriteRegistersCommand({{21, 0}}));
            EXPECT_THAT(capture.Text(),
                        HasSubstr("failed to write capture parameters. Note that the read thread has not started."));
        }
    }
}

// Covers a setup that fails before the start command. If the device answered the probe, the front
// end may already be powered, so the stop sequence must run; if it did not answer, neither the
// power-up write nor the stop command may be sent.
TEST(VantixProfessionalDeviceCaptureTest, AnUnconfirmedSetUpReportsASetupFailureOnceAndStartsNoStream) {
    const struct {
        const char* mName;
        std::function<void(FakeTwoFpgaBoard&)> mFault;
        bool mCommandsSent;
    } cases[] = {
        {"a register reads back another value",
         [](FakeTwoFpgaBoard& board) {
             board.Usb()->WithState([](FakeDeviceState& state) {
                 // Register 20 reads back one more than was written, so the confirmation of the
                 // capture parameters cannot succeed.
                 state.mRegisterReadHooks[20] = [](FakeDeviceState& s, U8 address) -> U8 {
                     return static_cast<U8>(s.mRegisters[address] + 1);
                 };
             });
         },
         true},
        {"the clock managers do not lock when the front end powers up",
         [](FakeTwoFpgaBoard& board) {
             board.UpdateOptions([](FakeTwoFpgaBoardOptions& options) { options.mMainDcmLocks = false; });
         },
         true},
        {"the device does not answer",
         [](FakeTwoFpgaBoard& board) {
             board.Usb()->WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 5; });
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        TestSupport::LockedStdoutCapture capture;
        // The board revision is chosen by the word \"clock\" in the case name, so renaming that
        // case can change which board it runs on. The clock-manager case needs revision 1.
        const bool revision1 = std::string(c.mName).find("clock") != std::string::npos;
        FakeTwoFpgaBoard board =
            FakeTwoFpgaBoard::Make(DeviceType::VantixPro8, {.mRevision = static_cast<U8>(revision1 ? 1 : 0)});
        auto device = Connect(board);
        board.Usb()->ClearLogs();
        // The fault goes in after Connect, because the same fault during bring-up could stop the
        // device from being made at all.
        c.mFault(board);
        CaptureRecorder recorder;
        recorder.Attach(*device);
        DeviceSettings settings = MixedCapture(*device);
        device->StartSampling(settings);
        device->Stop();
        device->JoinStreamThreads();

        const std::vector<CaptureRecorder::Error> errors = recorder.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].mCode, VantixExceptionType::DeviceSetupFailure);
        EXPECT_EQ(board.Usb()->StreamsStarted(), 0u);
        const std::vector<Bytes> commands = Commands(board);
        EXPECT_EQ(CountOf(commands, Bytes{0x01}), 0u) << "no start command";
        // With the device answering, cleanup ends with the status read of register 74 and leaves
        // the front end off.
        if (c.mCommandsSent) {
            EXPECT_EQ(CountOf(commands, Bytes{0x02}), 1u);
            EXPECT_EQ(commands.back(), ReadRegistersCommand({74}));
            EXPECT_EQ(board.Usb()->WithState([](FakeDeviceState& state) { return state.mRegisters[21]; }), 0);
        } else {
            EXPECT_EQ(CountOf(commands, Bytes{0x02}), 0u);
            EXPECT_EQ(CountOf(commands, WriteRegistersCommand({{21, 3}})), 0u);
        }
        EXPECT_THAT(capture.LinesStartingWith("failed to write capture parameters. Note that the read thread has not "
                                              "started."),
                    testing::SizeIs(1));
    }
}

TEST(VantixProfessionalDeviceCaptureTest, ThePowerOverrideGivesUsb2BoardsFullPowerAtTheNextStart) {
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::VantixPro16, {.mMaxPacketSize = 512});
    auto device = Connect(board);
    // The same device runs both passes, which shows that the override can change between captures
    // and is applied at the next start. Power-up writes 1 to register 21 under the USB 2 limit and
    // 3 with the override.
    for (const bool override : {false, true}) {
        device->SetOverrideUsb2PowerLimit(override);
        board.Usb()->ClearLogs();
        // No data is needed here, since only the power-up command is checked.
        board.Usb()->SetStreamSource(DeliverThenHold(0));
        DeviceSettings settings = MixedCapture(*device);
        device->StartSampling(settings);
        device->Stop();
        device->JoinStreamThreads();
        const std::vector<Bytes> commands = Commands(board);
        EXPECT_EQ(CountOf(commands, WriteRegistersCommand({{21, override ? U8{3} : U8{1}}})), 1u) << override;
    }

    FakeTwoFpgaBoard constructed = FakeTwoFpgaBoard::Make(DeviceType::VantixPro16, {.mMaxPacketSize = 512});
    // Passing the override to the constructor must have the same effect as the setter; channel 15
    // is one of the upper eight that the limit would disable.
    auto overridden = Connect(constructed, nullptr, true);
    EXPECT_TRUE(overridden->GetOverrideUsb2PowerLimit());
    EXPECT_TRUE(overridden->GetDeviceSettings().ChannelConfigByIndex(15).IsDigitalToggleable());
}

// Calls the stop callback directly, without a capture, so the log and the commands come from the
// stop alone. Flag value 0x1F sets five status bits, giving five lines, and 0x02 adds the bitslip
// line for the first ADC. Bit 0x04 is ignored on an 8-channel board, which has no second ADC.
TEST(VantixProfessionalDeviceCaptureTest, TheStopLogsTheBoardsFlagsWithoutReportingThem) {
    const struct {
        DeviceType mType;
        U8 mFlags;
        U8 mBitslip;
        std::vector<std::string> mLines;
        bool mResetsBitslip;
    } cases[] = {
        {DeviceType::VantixPro8, 0x01, 0, {"Master Fifo overflow"}, false},
        {DeviceType::VantixPro8,
         0x1F,
         0x02,
         {"Master Fifo overflow", "Digital Fifo overflow", "Analog Fifo overflow", "analog fsm error",
          "digital fsm error", "bitslip 1 error", "resetting bitslip after error"},
         true},
        {DeviceType::VantixPro8, 0, 0x04, {}, false},
        {DeviceType::VantixPro16, 0, 0x04, {"bitslip 2 error", "resetting bitslip after error"}, true},
    };
    for (const auto& c : cases) {
        TestSupport::LockedStdoutCapture capture;
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(c.mType);
        auto device = Connect(board);
        CaptureRecorder recorder;
        recorder.Attach(*device);
        // The flags are set after bring-up and the log is cleared before the stop, so neither the
        // device's construction nor its log lines affect the result.
        board.SetStatusFlags(c.mFlags, c.mBitslip);
        board.Usb()->ClearLogs();
        capture.Clear();
        device->StopCallback();

        std::vector<std::string> lines;
        for (const std::string& line : capture.LinesStartingWith("")) {
            // Keeps only the text before \" [ \". A line without that marker is kept whole,
            // because find then returns npos.
            lines.push_back(line.substr(0, line.find(" [ ")));
        }
        std::vector<std::string> expected = c.mLines;
        EXPECT_EQ(lines, expected);
        // A bitslip reset ends with a read of register 25, as at the end of bring-up, so that read
        // must be the last command exactly when a reset is expected.
        EXPECT_EQ(Commands(board).back() == ReadRegistersCommand({25}), c.mResetsBitslip);
        EXPECT_THAT(recorder.Errors(), IsEmpty());
    }
}

} // namespace
