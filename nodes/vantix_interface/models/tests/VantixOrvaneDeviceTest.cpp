/*
 * Takes a VantixOrvaneDevice through bring-up, settings, capture and stop against a fake board
 * with two FPGAs. Constructing the device does the whole bring-up: it checks the revision and
 * endpoints, downloads the image and programs the ADC, and a board that fails a step throws
 * instead. Tests of later behaviour therefore build the device first, clear the command log and
 * only then inject a fault or start a capture. They compare the exact order of commands, since
 * set-up, start and stop depend on it, and read log lines from captured stdout.
 */
#include "ModelTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/CaptureParameterBatch.h"
#include "vantix_interface/models/VantixOrvaneDevice.h"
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
#include <vector>

namespace {

using ModelTestSupport::Commands;
using ModelTestSupport::CountOf;
using ModelTestSupport::ProgressCall;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<U8>;

// Gives the refusal's text so that a test can compare the whole message; "constructed" appears in
// the failed comparison if nothing was thrown. Exceptions of other types pass through and fail the
// test.
std::string OrvaneConstructionError(const FakeTwoFpgaBoard& board) {
    try {
        VantixOrvaneDevice device(board.Usb(), nullptr);
    } catch (const RecoverableException& error) {
        return error.what();
    }
    return "constructed";
}

// Digital channels 0 and 1 and analog channel 2 at the first rates offered with the ADC at 1.25 MHz.
DeviceSettings OrvaneMixedCapture(VantixAnalyzerDevice& device) {
    DeviceSettings settings = device.GetDeviceSettings();
    EnableChannels(settings, {0, 1}, {2});
    EXPECT_TRUE(SelectFirstMixedOption(settings, 1'250'000, 1'250'000));
    return settings;
}

TEST(VantixOrvaneDeviceBringUpTest, BoardsOfBothRevisionsComeUpWithTheirImageAndAdc) {
    // The writes are compared as ordered lists: revision 1 writes 0x08 five times with changing
    // values, so each has to come at its place. A board with no revision set must get the revision
    // 0 list.
    const std::vector<FakeAdcWrite> revision0Adc{{0x11, 0x555}, {0x12, 0x666}, {0x25, 0},  {0x45, 0},
                                                 {0x2A, 0x1111}, {0x2B, 0x1111}, {0x46, 4}, {0x50, 0},
                                                 {0x55, 32},     {0x56, 2},      {0x0F, 0}};
    const std::vector<FakeAdcWrite> revision1Adc{{0x08, 0x03}, {0x08, 0x00}, {0x15, 0x21}, {0x0D, 0x00},
                                                 {0x21, 0xC2}, {0x05, 0x0F}, {0x04, 0x0F}, {0x10, 0x00},
                                                 {0x18, 0x04}, {0x08, 0x00}, {0x08, 0x03}, {0x08, 0x00}};
    for (const std::optional<U8> revision : {std::optional<U8>(), std::optional<U8>(0), std::optional<U8>(1)}) {
        // The 9 is just a label in the trace for a board with no revision set.
        SCOPED_TRACE(revision.value_or(9));
        TestSupport::LockedStdoutCapture capture;
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::Vantix8, {.mRevision = revision});
        // Declared before the device because the device's callback holds a reference to it, and so
        // destroyed after it.
        std::vector<ProgressCall> progress;
        VantixOrvaneDevice device(board.Usb(), [&](bool done, double fraction) { progress.push_back({done, fraction}); });

        EXPECT_EQ(device.GetDeviceId().GetType(), DeviceType::Vantix8);
        EXPECT_EQ(device.GetBoardRevision(), revision.value_or(0));
        EXPECT_TRUE(board.Usb()->WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
        EXPECT_EQ(board.AdcWrites(), revision.value_or(0) == 0 ? revision0Adc : revision1Adc);

        // The download reports from 0.39 on.
        ASSERT_FALSE(progress.empty());
        EXPECT_GT(progress.front().mFraction, 0.39);
        // The range leaves out the last call, which alone may report being done. The assertion
        // above keeps end() - 1 valid.
        EXPECT_TRUE(std::all_of(progress.begin(), progress.end() - 1, [](const ProgressCall& c) { return !c.mDone; }));
        EXPECT_TRUE(progress.back().mDone);
        EXPECT_EQ(progress.back().mFraction, 1.0);

        const std::vector<Bytes> commands = Commands(board);
        EXPECT_EQ(CountOf(commands, WriteRegistersCommand({{127, 0xAA}})), 2u);
        ASSERT_GE(commands.size(), 3u);
        // Bring-up has to end in this order: register 25 is read, then register 0 is written with
        // 0 and after that with 64.
        EXPECT_THAT(std::vector<Bytes>(commands.end() - 3, commands.end()),
                    ElementsAre(ReadRegistersCommand({25}), WriteRegistersCommand({{0, 0}}),
                                WriteRegistersCommand({{0, 64}})));
        EXPECT_EQ(CountOf(commands, WriteRegistersCommand({{21, 0}})), 0u) << "the Vantix8 has no front-end switch";

        EXPECT_THAT(capture.Text(), HasSubstr(revision ? "Vantix 8 PCB revision: " + std::to_string(*revision) + " [ "
                                                       : "Vantix 8 PCB revision not set. Identified as revision 0. [ "));
        EXPECT_TRUE(board.Usb()->UnknownCommands().empty());
    }
}

TEST(VantixOrvaneDeviceBringUpTest, BoardsThatDoNotCheckOutMakeNoDevice) {
    TestSupport::LockedStdoutCapture capture;
    // The revision is checked before the download, so a refused board has seen no 0x7E command.
    FakeTwoFpgaBoard newer = FakeTwoFpgaBoard::Make(DeviceType::Vantix8, {.mRevision = 2});
    EXPECT_EQ(OrvaneConstructionError(newer), "Recoverable Exception: Invalid board revision found");
    EXPECT_EQ(CountOf(Commands(newer), Bytes{0x7E}), 0u) << "nothing was loaded";

    FakeTwoFpgaBoard wrongImage = FakeTwoFpgaBoard::Make(DeviceType::Vantix8);
    // One bit flipped in the image the fake expects makes the device's own, unchanged image wrong
    // from its first byte.
    wrongImage.Usb()->WithState([](FakeDeviceState& state) { state.mExpectedBitstream.front() ^= 1; });
    EXPECT_EQ(OrvaneConstructionError(wrongImage),
              "Recoverable Exception: Vantix Orvane Bitstream failed to download.");

    FakeTwoFpgaBoard unlocked = FakeTwoFpgaBoard::Make(DeviceType::Vantix8, {.mRevision = 1, .mSlowDcmLocks = false});
    EXPECT_EQ(OrvaneConstructionError(unlocked), "Recoverable Exception: Slow DCM didn't lock");

    // The stream-out endpoint 0x06 is ignored; a unit without its stream endpoint is refused.
    FakeTwoFpgaBoard missing = FakeTwoFpgaBoard::Make(DeviceType::Vantix8);
    EXPECT_EQ(missing.Usb()->GetEndpoints().size(), 4u);
    missing.Usb()->SetEndpoints({{0x01, 512}, {0x81, 512}});
    EXPECT_THROW(missing.Usb()->Init(nullptr), RecoverableException);
    EXPECT_EQ(OrvaneConstructionError(missing), "Recoverable Exception: Incorrect endpoint count 2");
}

TEST(VantixOrvaneDeviceTest, SettingsOfferEightMixedChannelsAtHighSpeed) {
    VantixOrvaneDevice device(DeviceId(8, DeviceType::Vantix8));
    EXPECT_EQ(device.GetInterfaceSpeed(), 1u);
    DeviceSettings settings = device.GetDeviceSettings();
    EXPECT_EQ(settings.GetDeviceType(), DeviceType::Vantix8);
    EXPECT_EQ(settings.GetUsbSpeed(), 1u);
    EXPECT_FALSE(settings.HasThresholdOptions());
    EXPECT_FALSE(settings.GetSampleRateOption().IsSet());
    ASSERT_EQ(settings.ChannelCount(), 8u);
    for (U32 channel = 0; channel < 8; ++channel) {
        const ChannelConfiguration& configuration = settings.ChannelConfigByIndex(channel);
        EXPECT_EQ(configuration.GetKind(), ChannelKind::DigitalAndAnalog);
        EXPECT_TRUE(configuration.IsDigitalToggleable());
        EXPECT_TRUE(configuration.IsAnalogToggleable());
        EXPECT_EQ(configuration.GetMaximumVoltage(), 5.0f);
    }
    EnableChannels(settings, {0, 1}, {0});
    std::vector<std::vector<SampleRateOption>> levels;
    settings.GetAnalogAdvancedPerformanceOptions(levels);
    ASSERT_FALSE(levels.empty());
    ASSERT_FALSE(levels[0].empty());
    EXPECT_EQ(levels[0][0].DigitalSampleRateHz(), 50'000'000u);
    EXPECT_EQ(levels[0][0].AnalogSampleRateHz(), 10'000'000u);
}

TEST(VantixOrvaneDeviceTest, LedAndTemperature) {
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::Vantix8);
    VantixOrvaneDevice device(board.Usb(), nullptr);
    board.Usb()->ClearLogs();
    device.SetRgbLed(1, 2, 3);
    EXPECT_EQ(Commands(board).back(), (Bytes{0x7B, 0x01, 0xB8, 0xC2, 0x00, 0xFF, 1, 2, 3}));
    // SetRgbLed relies on the controller answering its probe, and five wrong answers are enough to
    // make it throw. The temperature read that follows succeeds again.
    board.Usb()->WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 5; });
    EXPECT_THROW(device.SetRgbLed(4, 5, 6), RecoverableException);

    board.Usb()->WithState([](FakeDeviceState& state) { state.mTemperatureC = -12; });
    EXPECT_EQ(device.GetTemperatureC(), -12.0);
    // With no handler for 0x86 the read fails, and GetTemperatureC answers 0.0 with one log line
    // instead of throwing. A caller cannot tell this value from a real reading of zero.
    board.Usb()->RemoveCommandHandler(0x86);
    board.Usb()->ExpectUnknownCommands(true);
    EXPECT_EQ(device.GetTemperatureC(), 0.0);
    EXPECT_THAT(capture.LinesStartingWith("Failed to read device temperature"), testing::SizeIs(1));

    VantixOrvaneDevice simulated(DeviceId(8, DeviceType::Vantix8));
    // Without a board the LED call does nothing and the temperature is a fixed 37.
    simulated.SetRgbLed(1, 2, 3);
    EXPECT_EQ(simulated.GetTemperatureC(), 37.0);
    EXPECT_EQ(simulated.GetLedType(), 2u);
}

TEST(VantixOrvaneDeviceCaptureTest, ACaptureRunsFromStartToStopOnTheStreamThread) {
    TestSupport::LockedStdoutCapture capture;
    FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::Vantix8);
    VantixOrvaneDevice device(board.Usb(), nullptr);
    board.Usb()->ClearLogs();
    board.Usb()->SetStreamSource(DeliverThenHold(2));
    CaptureRecorder recorder;
    recorder.Attach(device);
    DeviceSettings settings = OrvaneMixedCapture(device);
    capture.Clear();
    device.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForBuffers(2));
    device.Stop();
    device.JoinStreamThreads();

    const U32 transferSize = device.ComputeIdealTransferSize(settings.GetCaptureBitRate());
    for (const std::vector<U8>& buffer : recorder.Buffers()) {
        EXPECT_EQ(buffer.size(), transferSize);
    }
    EXPECT_THAT(recorder.Errors(), IsEmpty());

    // The expected batch comes from BuildCaptureParameterBatch itself, so this test checks when
    // the batch is sent and read back, not the values in it.
    const std::vector<std::pair<U8, U8>> batch = BuildCaptureParameterBatch(settings, 8, 200'000'000, 20'000'000);
    std::vector<U8> registers;
    for (const auto& pair : batch) {
        registers.push_back(pair.first);
    }
    std::vector<Bytes> commands = Commands(board);
    // Probes are dropped from the list because their number is not under test. The remove call
    // moves the other commands forward in their order, and erase cuts off the rest.
    commands.erase(std::remove(commands.begin(), commands.end(), Bytes{0x7D, kProbePatternByte}), commands.end());
    // The parameters are written and read back before 0x01 starts the controller, and register 0
    // is set to 1 only after that. The stop sends 0x02, sets register 0 back to 0 and then reads
    // registers 64 and 74 for the board's flags.
    EXPECT_THAT(commands, ElementsAre(WriteRegistersCommand(batch), ReadRegistersCommand(registers), Bytes{0x01},
                                      WriteRegistersCommand({{0, 1}}), Bytes{0x02}, WriteRegistersCommand({{0, 0}}),
                                      ReadRegistersCommand({64}), ReadRegistersCommand({74})));
    // Beside the reseeds' trace lines, one of the spooled stream.
    const std::vector<std::string> traces = capture.LinesStartingWith(" [ ");
    EXPECT_EQ(
        std::count_if(traces.begin(), traces.end(),
                      [](const std::string& line) { return line.find("::OnReadSpooled()") != std::string::npos; }),
        1);
    // Both sides reseed as the session goes on; equal seeds at the end show that neither has
    // missed a step.
    EXPECT_EQ(board.Usb()->HostSeed(), board.Usb()->DeviceSeed());
}

TEST(VantixOrvaneDeviceCaptureTest, AnUnconfirmedSetUpReportsASetupFailureOnceAndStartsNoStream) {
    // In the responsive case register 13 reads back as 0xEE, so the batch is not confirmed: the
    // log holds the batch, its read-back and four stop commands, six in all, without a 0x01. In
    // the other case five wrong probe answers end the set-up before anything is written, and no
    // stop commands follow.
    for (const bool responsive : {true, false}) {
        TestSupport::LockedStdoutCapture capture;
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::Vantix8);
        VantixOrvaneDevice device(board.Usb(), nullptr);
        board.Usb()->ClearLogs();
        // The fault goes in after construction, because bring-up needs a board that answers
        // properly.
        board.Usb()->WithState([&](FakeDeviceState& state) {
            if (responsive) {
                state.mRegisterReadHooks[13] = [](FakeDeviceState&, U8) -> U8 { return 0xEE; };
            } else {
                state.mWrongProbeAnswers = 5;
            }
        });
        CaptureRecorder recorder;
        recorder.Attach(device);
        DeviceSettings settings = OrvaneMixedCapture(device);
        device.StartSampling(settings);
        device.Stop();
        // No wait for the error is needed, as the join ensures that it has been reported. A count
        // of one then shows that stopping adds no second report.
        device.JoinStreamThreads();

        const std::vector<CaptureRecorder::Error> errors = recorder.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].mCode, VantixExceptionType::DeviceSetupFailure);
        EXPECT_EQ(board.Usb()->StreamsStarted(), 0u);
        std::vector<Bytes> commands = Commands(board);
        commands.erase(std::remove(commands.begin(), commands.end(), Bytes{0x7D, kProbePatternByte}), commands.end());
        if (responsive) {
            ASSERT_EQ(commands.size(), 6u);
            EXPECT_THAT(std::vector<Bytes>(commands.begin() + 2, commands.end()),
                        ElementsAre(Bytes{0x02}, WriteRegistersCommand({{0, 0}}), ReadRegistersCommand({64}),
                                    ReadRegistersCommand({74})));
            EXPECT_THAT(capture.Text(), HasSubstr("failed to write capture parameters or send the FX3 start command. "
                                                  "Note that the read thread has not started. [ "));
        } else {
            EXPECT_THAT(commands, IsEmpty());
            EXPECT_THAT(capture.Text(),
                        HasSubstr("failed to write capture parameters. Note that the read thread has not started. [ "));
        }
    }
}

TEST(VantixOrvaneDeviceCaptureTest, TheStopLogsTheBoardsFlagsAndResetsABitslip) {
    // Each of the values 0x06 and 0x18 sets two flag bits and gives two lines. Of the bitslip
    // values, 0x02 is logged and reset, while 0x04 causes neither a line nor a command.
    const struct {
        U8 mFlags;
        U8 mBitslip;
        std::vector<std::string> mLines;
    } cases[] = {
        {0, 0, {}},
        {0x06, 0, {"Digital Fifo overflow", "Analog Fifo overflow"}},
        {0x18, 0x02, {"analog fsm error", "digital fsm error", "bitslip 1 error. resetting bitslip"}},
        {0, 0x04, {}},
    };
    for (const auto& c : cases) {
        TestSupport::LockedStdoutCapture capture;
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(DeviceType::Vantix8);
        VantixOrvaneDevice device(board.Usb(), nullptr);
        board.SetStatusFlags(c.mFlags, c.mBitslip);
        board.Usb()->ClearLogs();
        capture.Clear();
        device.StopCallback();
        std::vector<std::string> lines;
        // The empty prefix matches every captured line, so an unexpected message fails the
        // comparison as well. The cut at " [ " removes the trace part and leaves the message.
        for (const std::string& line : capture.LinesStartingWith("")) {
            lines.push_back(line.substr(0, line.find(" [ ")));
        }
        EXPECT_EQ(lines, c.mLines);
        const std::vector<Bytes> commands = Commands(board);
        // The stop takes four commands, the same as at the end of a capture; resetting the bitslip
        // adds a fifth, a read of register 25, which comes last.
        EXPECT_EQ(commands.size(), (c.mBitslip & 0x02) != 0 ? 5u : 4u);
        EXPECT_EQ(commands.back() == ReadRegistersCommand({25}), (c.mBitslip & 0x02) != 0);
    }
}

} // namespace
