/*
 * Drives a Vantix16Device against a fake USB device and compares the exact packets it sends.
 * Construction resets the FPGA, downloads the image of the current voltage mode and sets the LED
 * fading; the fake accepts the download against an expected image that has to be set beforehand.
 * Capture tests then configure settings, start sampling, wait on a recorder, and stop and join
 * before they read registers, commands or buffers. The voltage mode comes from a process-wide
 * query, which a scoped guard sets and clears. The last test covers the simulated device, which
 * has no USB side.
 */
#include "ModelTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/Vantix16Device.h"
#include "vantix_interface/settings/DeviceSettingsException.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ModelTestSupport::ProgressCall;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<U8>;

const Bytes kFadeTable{0,   1,   2,   6,   10,  15,  22,  29,  38,  47,  57,  68,  79,  91,  103, 116,
                       128, 141, 153, 165, 177, 189, 199, 209, 218, 227, 234, 241, 246, 250, 253, 255,
                       255, 254, 252, 249, 245, 239, 232, 225, 216, 207, 197, 186, 174, 162, 150, 138,
                       125, 113, 100, 88,  76,  65,  54,  45,  35,  27,  20,  14,  9,   5,   2,   0};

Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The fade: the pattern in two halves, then the repeating set-up.
std::vector<Bytes> FadePackets() {
    // Each pattern packet names its start and its length: entries 0 to 31 go out with start 0x00,
    // entries 32 to 63 with start 0x20, and both with length 0x20.
    return {Concat({0x7A, 0x00, 0x20}, Bytes(kFadeTable.begin(), kFadeTable.begin() + 32)),
            Concat({0x7A, 0x20, 0x20}, Bytes(kFadeTable.begin() + 32, kFadeTable.end())),
            {0x7B, 0x01, 0x6A, 0x18, 0x00, 0x01}};
}

Bytes ImageBytes(FpgaBitstreamImage image) {
    return Bytes(image.mData, image.mData + image.mLength);
}

// Sets the process-wide voltage-mode query for one test; an empty optional leaves it unset.
class VoltageQuery {
public:
    explicit VoltageQuery(std::optional<bool> highVoltage) {
        if (highVoltage) {
            gVantix16VoltageModeCallback.Set([high = *highVoltage](DeviceId) { return high; });
        } else {
            gVantix16VoltageModeCallback.Set(nullptr);
        }
    }
    // Leaves the query unset and does not bring back an earlier one, so two guards must not be
    // nested.
    ~VoltageQuery() { gVantix16VoltageModeCallback.Set(nullptr); }
};

// The commands after the device id was read: everything from the FPGA reset on.
std::vector<Bytes> CommandsFromFpgaReset(const FakeUsbDevice& usb) {
    const std::vector<Bytes> all = CommandBytes(usb.CommandLog());
    // The reset is a packet of the single byte 0x7E. If none was sent, find returns the end and
    // the result is empty.
    const auto reset = std::find(all.begin(), all.end(), Bytes{0x7E});
    return std::vector<Bytes>(reset, all.end());
}

// The expected image is in place before the caller builds the device, because the constructor
// already downloads and IsFpgaConfigured depends on what arrived.
std::shared_ptr<FakeUsbDevice> Vantix16ExpectingImage(bool highVoltage) {
    auto usb = MakeInitialisedFakeDevice(DeviceType::Vantix16);
    const Bytes image = ImageBytes(highVoltage ? Vantix16HighVoltageBitstream() : Vantix16LowVoltageBitstream());
    usb->WithState([&](FakeDeviceState& state) { state.mExpectedBitstream = image; });
    return usb;
}

TEST(Vantix16DeviceBringUpTest, ConnectingLoadsTheImageOfTheVoltageModeWithProgressAndFadesTheLed) {
    for (const bool highVoltage : {false, true}) {
        VoltageQuery query(highVoltage);
        auto usb = Vantix16ExpectingImage(highVoltage);
        std::vector<ProgressCall> progress;
        TestSupport::LockedStdoutCapture capture;
        Vantix16Device device(usb, [&](bool done, double fraction) { progress.push_back({done, fraction}); });

        EXPECT_EQ(device.GetDeviceId().GetType(), DeviceType::Vantix16);
        EXPECT_NE(device.GetDeviceId().GetId() & (U64{1} << 63), 0u);
        EXPECT_TRUE(usb->WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
        const std::vector<Bytes> commands = CommandsFromFpgaReset(*usb);
        // One reset, 2,412 image packets and three fade packets. Index 0 is the reset, so index
        // 2,411 is the last full image packet and index 2,412 the short one. 36 bytes for a tail
        // of 34 leave a two-byte header, so a full packet of 64 carries 62 bytes and the image has
        // 2,411 * 62 + 34 = 149,516.
        ASSERT_EQ(commands.size(), 1u + 2'412u + 3u);
        EXPECT_EQ(commands[2'411].size(), 64u);
        EXPECT_EQ(commands[2'412].size(), 36u) << "the 34-byte tail";
        EXPECT_EQ(std::vector<Bytes>(commands.end() - 3, commands.end()), FadePackets());

        // One call per image packet; the reset and the fade report nothing, and only the final
        // call says done.
        ASSERT_EQ(progress.size(), 2'412u);
        EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const ProgressCall& c) { return !c.mDone; }),
                  2'411);
        EXPECT_TRUE(progress.back().mDone);
        EXPECT_THAT(capture.Text(), HasSubstr(highVoltage ? "Vantix16 starting in high voltage mode."
                                                          : "Vantix16 starting in low voltage mode."));
        EXPECT_EQ(device.GetLv33(), highVoltage);
        EXPECT_EQ(device.GetDeviceSettings().GetThresholdOption(), highVoltage ? "3.6V to 5.0V" : "1.8V to 3.6V");
    }
}

TEST(Vantix16DeviceBringUpTest, WithoutAVoltageQueryTheDeviceStartsInLowVoltageMode) {
    VoltageQuery unset(std::nullopt);
    auto usb = Vantix16ExpectingImage(false);
    TestSupport::LockedStdoutCapture capture;
    Vantix16Device device(usb, nullptr);
    EXPECT_FALSE(device.GetLv33());
    EXPECT_TRUE(usb->WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
    EXPECT_THAT(capture.Text(), HasSubstr("No Vantix16 voltage mode query is set; starting in low voltage mode."));

    // A simulated device falls back to low voltage in the same way when no query is set.
    Vantix16Device simulated(DeviceId(3, DeviceType::Vantix16));
    EXPECT_FALSE(simulated.GetLv33());
}

TEST(Vantix16DeviceBringUpTest, AWrongEndpointLayoutOrAFailedDownloadProducesNoDevice) {
    VoltageQuery query(false);
    TestSupport::LockedStdoutCapture capture;
    auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Vantix16);
    // Two endpoints are too few for the model. Init already refuses them, and building a device on
    // the same object must fail too, with the count in its message.
    usb->SetEndpoints({{0x01, 512}, {0x81, 512}});
    EXPECT_THROW(usb->Init(nullptr), RecoverableException);
    try {
        Vantix16Device device(usb, nullptr);
        ADD_FAILURE() << "built";
    } catch (const RecoverableException& error) {
        EXPECT_STREQ(error.what(), "Recoverable Exception: Incorrect endpoint count 2");
    }

    auto failing = MakeInitialisedFakeDevice(DeviceType::Vantix16);
    std::vector<ProgressCall> progress;
    EXPECT_THROW(Vantix16Device(failing,
                                [&](bool done, double fraction) {
                                    progress.push_back({done, fraction});
                                    // The failure is armed from inside the hundredth progress
                                    // call, so the next packet fails before it can report and the
                                    // count stays at 100.
                                    if (progress.size() == 100) {
                                        failing->FailBulkWrites(1);
                                    }
                                }),
                 RecoverableException);
    EXPECT_EQ(progress.size(), 100u);
}

// Gives each test a low-voltage device that is already brought up, with a recorder attached. The
// capture and the query are declared first, so they are in place before SetUp builds the device
// and outlive it on the way down.
class Vantix16DeviceTest : public ::testing::Test {
protected:
    Vantix16DeviceTest() : mQuery(false) {}

    void SetUp() override {
        mUsb = Vantix16ExpectingImage(false);
        mDevice = std::make_unique<Vantix16Device>(mUsb, nullptr);
        // Drops the bring-up traffic, so the logs hold only what the test itself causes.
        mUsb->ClearLogs();
        mRecorder.Attach(*mDevice);
    }

    // Sets all sixteen channels explicitly, so channels missing from the list are switched off
    // whatever the defaults were.
    DeviceSettings SettingsAt(U32 rate, const std::vector<U32>& channels, U32 speed = 1) {
        DeviceSettings settings = mDevice->GetDeviceSettings();
        settings.SetUsbSpeed(speed);
        for (U32 i = 0; i < 16; ++i) {
            const bool enabled = std::find(channels.begin(), channels.end(), i) != channels.end();
            settings.ChannelConfigByIndex(i).EnableDigital(enabled);
        }
        settings.SetDigitalOnlyPerformanceOption(SampleRateOption(rate));
        return settings;
    }

    TestSupport::LockedStdoutCapture mCapture;
    VoltageQuery mQuery;
    std::shared_ptr<FakeUsbDevice> mUsb;
    std::unique_ptr<Vantix16Device> mDevice;
    CaptureRecorder mRecorder;
};

TEST_F(Vantix16DeviceTest, SettingsOfferSixteenSwitchableChannelsTwoThresholdsAndFifteenRates) {
    const DeviceSettings settings = mDevice->GetDeviceSettings();
    ASSERT_EQ(settings.ChannelCount(), 16u);
    for (U32 i = 0; i < 16; ++i) {
        EXPECT_TRUE(settings.ChannelConfigByIndex(i).IsDigitalToggleable());
        EXPECT_EQ(settings.ChannelConfigByIndex(i).GetKind(), ChannelKind::Digital);
    }
    EXPECT_THAT(settings.GetThresholdOptions(), ElementsAre("1.8V to 3.6V", "3.6V to 5.0V"));
    EXPECT_EQ(settings.GetThresholdOption(), "1.8V to 3.6V");
    DeviceSettings one = SettingsAt(1'000'000, {0}, 2);
    std::vector<SampleRateOption> options;
    one.GetDigitalOnlyPerforamnceOptions(options);
    std::vector<U32> rates;
    for (const SampleRateOption& option : options) {
        rates.push_back(option.DigitalSampleRateHz());
    }
    EXPECT_THAT(rates,
                ElementsAre(100'000'000, 80'000'000, 50'000'000, 40'000'000, 32'000'000, 25'000'000, 16'000'000,
                            12'500'000, 10'000'000, 8'000'000, 5'000'000, 4'000'000, 2'000'000, 1'000'000, 500'000));
    EXPECT_EQ(mDevice->GetLedType(), 1u);
}

TEST_F(Vantix16DeviceTest, ACaptureProgramsClockDividerAndChannelMaskThenStartsAndStopsThroughRegisterFifteen) {
    mUsb->SetStreamSource(DeliverThenHold(2));
    DeviceSettings settings = SettingsAt(80'000'000, {3, 12});
    mDevice->StartSampling(settings);
    ASSERT_TRUE(mRecorder.WaitForBuffers(2));
    mDevice->Stop();
    mDevice->JoinStreamThreads();

    // The channel mask is split over two registers: channel 3 is bit 3 of register 1 (0x08),
    // channel 12 is bit 12 - 8 = 4 of register 6 (0x10). Register 15 goes to 0x0C and back to 0x04
    // before the stream, gains 0x20 at the start and is cleared at the stop. The order matters, as
    // ElementsAre compares position by position.
    EXPECT_THAT(CommandBytes(mUsb->CommandLog()),
                ElementsAre(Bytes{0x02}, Bytes{0x80, 1, 15, 0x04}, Bytes{0x80, 1, 4, 4}, Bytes{0x80, 1, 11, 1},
                            Bytes{0x80, 1, 1, 0x08}, Bytes{0x80, 1, 6, 0x10}, Bytes{0x80, 1, 15, 0x0C},
                            Bytes{0x80, 1, 15, 0x04},
                            // spooled: start
                            Bytes{0x01}, Bytes{0x80, 1, 15, 0x24},
                            // stopped
                            Bytes{0x02}, Bytes{0x80, 1, 15, 0x00}, Bytes{0x81, 1, 15}));
    // 160,000,000 bits per second: 162 granules.
    for (const Bytes& buffer : mRecorder.Buffers()) {
        EXPECT_EQ(buffer.size(), 663'552u);
    }
    EXPECT_THAT(mCapture.Text(), HasSubstr("Stopping Device!"));
}

// The divider register holds the divisor less one. The rows with clock 0 fit a base of 100 MHz:
// 100 / (7 + 1) = 12.5 MHz, and 100 / (199 + 1) = 0.5 MHz. Those with clock 4 fit 160 MHz: 160 /
// (1 + 1) = 80 MHz, and 160 / (4 + 1) = 32 MHz.
TEST_F(Vantix16DeviceTest, RatesSelectTheirClockAndDivider) {
    const struct {
        U32 mRate;
        U8 mClock;
        U8 mDivider;
    } cases[] = {
        {100'000'000, 0, 0}, {80'000'000, 4, 1}, {12'500'000, 0, 7}, {32'000'000, 4, 4}, {500'000, 0, 199},
    };
    mUsb->SetStreamSource(DeliverThenHold(0));
    for (const auto& c : cases) {
        DeviceSettings settings = SettingsAt(c.mRate, {0}, 2);
        mDevice->StartSampling(settings);
        mDevice->Stop();
        mDevice->JoinStreamThreads();
        // Reading after the join is sound because stopping writes register 15 and leaves the clock
        // and divider as the start set them.
        mUsb->WithState([&](FakeDeviceState& state) {
            EXPECT_EQ(state.mRegisters[4], c.mClock) << c.mRate;
            EXPECT_EQ(state.mRegisters[11], c.mDivider) << c.mRate;
        });
    }
}

// The expected sizes equal a thirtieth of a second of data, rounded down to granules of 4,096
// bytes but never below one. For 25 MHz on four channels that is 12,500,000 / 30 = 416,666 bytes,
// or 101 whole granules: 413,696. At 500 kHz on one channel 2,083 bytes would round to zero, so
// one granule is used.
TEST_F(Vantix16DeviceTest, TransferSizesAreWholeGranulesOfTheBitRateAndNotCapped) {
    const struct {
        U32 mRate;
        U32 mChannels;
        U32 mTransferSize;
    } cases[] = {
        {100'000'000, 16, 6'664'192},
        {500'000, 1, 4'096},
        {1'000'000, 1, 4'096},
        {25'000'000, 4, 413'696},
    };
    for (const auto& c : cases) {
        mUsb->SetStreamSource(DeliverThenHold(1));
        // A recorder of its own for each case, so that Buffers()[0] is the first buffer of this
        // rate and not of an earlier one.
        CaptureRecorder recorder;
        recorder.Attach(*mDevice);
        std::vector<U32> channels;
        for (U32 i = 0; i < c.mChannels; ++i) {
            channels.push_back(i);
        }
        DeviceSettings settings = SettingsAt(c.mRate, channels, 2);
        mDevice->StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(1));
        mDevice->Stop();
        mDevice->JoinStreamThreads();
        EXPECT_EQ(recorder.Buffers()[0].size(), c.mTransferSize) << c.mRate;
    }
}

TEST_F(Vantix16DeviceTest, TheStreamCarriesTwoBytesOfEveryEnabledChannelPerBlockInChannelOrder) {
    // Channel c's k-th word is (c << 8 | k) in stream order: the layout puts channel 2's word, then channel 9's,
    // then channel 14's in every block.
    const std::vector<U32> channels{2, 9, 14};
    mUsb->SetStreamSource(DeliverThenHold(2, [&](U64 index, U8* buffer, U32 size) {
        const U32 blockBytes = 2 * static_cast<U32>(channels.size());
        for (U32 i = 0; i < size; ++i) {
            // The position counts through the whole stream, which relies on equal buffer sizes.
            // With three channels a block has 6 bytes: offset 8 lies in block 1 and on
            // channels[1], which is 9, so the word is 0x0901 and this even offset gets its low
            // byte, 0x01.
            const U64 offset = index * size + i;
            const U64 block = offset / blockBytes;
            const U32 channel = channels[(offset % blockBytes) / 2];
            const U16 word = static_cast<U16>((channel << 8) | (block & 0xFF));
            buffer[i] = (offset & 1) == 0 ? static_cast<U8>(word) : static_cast<U8>(word >> 8);
        }
    }));
    DeviceSettings settings = SettingsAt(16'000'000, channels);
    mDevice->StartSampling(settings);
    ASSERT_TRUE(mRecorder.WaitForBuffers(2));
    mDevice->Stop();
    mDevice->JoinStreamThreads();

    // Taken apart by the layout: buffers need not end on a block boundary, so the stream is split as a whole.
    const Bytes stream = mRecorder.Stream();
    // Integer division leaves out an incomplete block at the end of the stream.
    const size_t blocks = stream.size() / 6;
    for (size_t block = 0; block < blocks; ++block) {
        for (size_t position = 0; position < channels.size(); ++position) {
            const size_t at = block * 6 + position * 2;
            ASSERT_EQ(stream[at + 1], channels[position]) << block;
            // The block number was cut to eight bits when it was written, so it is compared the
            // same way: block 300 shows as 44.
            ASSERT_EQ(stream[at], static_cast<U8>(block)) << block;
        }
    }
    EXPECT_EQ(mDevice->GetDeviceSettings().GetDeviceType(), DeviceType::Vantix16);
}

TEST_F(Vantix16DeviceTest, ARateOutsideTheTableIsRefusedWithoutTraffic) {
    DeviceSettings settings = mDevice->GetDeviceSettings();
    // The rate is added to the settings' own list first, so the refusal has to come from
    // StartSampling. It must come before the first command, as the empty log shows.
    settings.SetDigitalSampleRates({7'000'000});
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(7'000'000));
    try {
        mDevice->StartSampling(settings);
        ADD_FAILURE() << "started";
    } catch (const DeviceSettingsException& error) {
        EXPECT_STREQ(error.what(), "Invalid sample rate set 7000000");
    }
    EXPECT_THAT(mUsb->CommandLog(), IsEmpty());
}

TEST_F(Vantix16DeviceTest, StreamErrorsReachTheErrorCallback) {
    // The very first read fails, so the error arrives without any buffer before it.
    mUsb->SetStreamSource([](U64, U8*, U32) { return FakeStreamAction::EndWithError; });
    DeviceSettings settings = SettingsAt(1'000'000, {0});
    mDevice->StartSampling(settings);
    ASSERT_TRUE(mRecorder.WaitForError());
    mDevice->Stop();
    mDevice->JoinStreamThreads();
    EXPECT_EQ(mRecorder.Errors()[0].mCode, VantixExceptionType::ReadTimeout);
    EXPECT_THAT(mRecorder.Buffers(), IsEmpty());
}

TEST_F(Vantix16DeviceTest, ChangingTheVoltageModeReloadsTheOtherImageAndKeepingItSendsNothing) {
    mDevice->SetLv33(false);
    EXPECT_THAT(mUsb->CommandLog(), IsEmpty());

    const Bytes high = ImageBytes(Vantix16HighVoltageBitstream());
    // The fake still expects the low-voltage image from SetUp and has to be told of the new one
    // before the reload begins.
    mUsb->WithState([&](FakeDeviceState& state) { state.mExpectedBitstream = high; });
    mDevice->SetLv33(true);
    EXPECT_TRUE(mDevice->GetLv33());
    EXPECT_TRUE(mUsb->WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
    const std::vector<Bytes> commands = CommandBytes(mUsb->CommandLog());
    ASSERT_EQ(commands.size(), 1u + 2'412u + 3u);
    EXPECT_EQ(commands[0], Bytes{0x7E});
    EXPECT_EQ(std::vector<Bytes>(commands.end() - 3, commands.end()), FadePackets());
    EXPECT_EQ(mDevice->GetDeviceSettings().GetThresholdOption(), "3.6V to 5.0V");
}

// SetLv33 does not pass the download error on to its caller: it logs it and returns with the new
// mode stored. The fade would come after the image, so no 0x7A packet may follow.
TEST_F(Vantix16DeviceTest, AFailedReloadIsLoggedAndKeepsTheNewModeWithoutAFade) {
    mUsb->FailBulkWrites(1);
    mDevice->SetLv33(true);
    EXPECT_TRUE(mDevice->GetLv33());
    EXPECT_THAT(mCapture.Text(), HasSubstr("SetLv33 failed"));
    for (const Bytes& command : CommandBytes(mUsb->CommandLog())) {
        EXPECT_NE(command[0], 0x7A);
    }
}

TEST_F(Vantix16DeviceTest, LedPackets) {
    mDevice->SetLed(0x80);
    // A constant level takes two packets: the 0x7B set-up first, then the level itself in register
    // 5.
    EXPECT_THAT(CommandBytes(mUsb->CommandLog()),
                ElementsAre(Bytes{0x7B, 0x00, 0x61, 0x51, 0x02, 0x00}, Bytes{0x80, 1, 5, 0x80}));
    mUsb->ClearLogs();
    // The period travels low byte first, so 1,250 (0x04E2) becomes E2 04 and 30,487 (0x7717)
    // becomes 17 77, with the prescaler after it. Both follow from 62,500 / (prescaler + 1) / Hz:
    // 62,500 / 50 = 1,250, and 62,500 / 41 / 0.05 = 30,487 after truncation. The first flag lands
    // in the second byte, the other flag in the last.
    mDevice->SetupLed(true, false, 50.0);
    mDevice->SetupLed(false, true, 0.05);
    // 50 Hz: prescaler 0, period 1,250; 0.05 Hz: prescaler 40, period 30,487.
    EXPECT_THAT(CommandBytes(mUsb->CommandLog()),
                ElementsAre(Bytes{0x7B, 0x01, 0xE2, 0x04, 0x00, 0x00}, Bytes{0x7B, 0x00, 0x17, 0x77, 0x28, 0x01}));

    // Each armed failure is used up by one write, so it is armed again for FadeLed. Both calls log
    // the failure and do not throw.
    mUsb->FailBulkWrites(1);
    mDevice->SetLed(1);
    EXPECT_THAT(mCapture.Text(), HasSubstr("Failed to set Vantix16 LED constant value."));
    mUsb->FailBulkWrites(1);
    mDevice->FadeLed();
    EXPECT_THAT(mCapture.Text(), HasSubstr("Failed to set Vantix16 LED fade."));
}

// The simulated channels are built for the enabled inputs, with their index and rate, before the
// capture gives up, so they can still be inspected after the error.
TEST(Vantix16SimulatedDeviceTest, BuildsOneChannelPerEnabledChannelButEndsTheCaptureWithASetupFailure) {
    VoltageQuery query(true);
    TestSupport::LockedStdoutCapture capture;
    Vantix16Device device(DeviceId(16, DeviceType::Vantix16));
    EXPECT_TRUE(device.GetLv33());
    EXPECT_EQ(device.GetInterfaceSpeed(), 1u);
    CaptureRecorder recorder;
    recorder.Attach(device);

    DeviceSettings settings = device.GetDeviceSettings();
    EXPECT_EQ(settings.GetThresholdOption(), "3.6V to 5.0V");
    for (U32 i = 0; i < 16; ++i) {
        settings.ChannelConfigByIndex(i).EnableDigital(i == 1 || i == 7 || i == 15);
    }
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(40'000'000));
    device.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForError());
    device.Stop();
    std::vector<U32> indexes;
    for (const FakeDigitalChannel& channel : device.GetFakeDigitalChannels()) {
        indexes.push_back(channel.GetChannel());
        EXPECT_EQ(channel.GetSampleRate(), 40'000'000u);
    }
    EXPECT_THAT(indexes, ElementsAre(1, 7, 15));
    EXPECT_EQ(recorder.Errors()[0].mCode, VantixExceptionType::DeviceSetupFailure);
    EXPECT_THAT(capture.Text(), HasSubstr("Can no longer simulate Vantix16 data"));

    // With every channel off the capture fails as well, by its own message. The second error is
    // counted without waiting, so it must have been reported by the time Stop returns.
    for (U32 i = 0; i < 16; ++i) {
        settings.ChannelConfigByIndex(i).EnableDigital(false);
    }
    device.StartSampling(settings);
    device.Stop();
    EXPECT_EQ(recorder.Errors().size(), 2u);
    EXPECT_THAT(capture.Text(), HasSubstr("num_channels==0, division by zero problem"));
    EXPECT_THAT(recorder.Buffers(), IsEmpty());

    // The mode of a simulated device is only stored.
    device.SetLv33(false);
    EXPECT_EQ(device.GetDeviceSettings().GetThresholdOption(), "1.8V to 3.6V");
    // There is no USB side to receive a packet; the call only has to return without throwing.
    device.SetLed(3);
}

} // namespace
