/*
 * Runs captures of a VantixDevice against a fake USB unit and compares the commands sent, the
 * buffers delivered and the errors reported. The fixture builds an initialised unit, a device on
 * it and a recorder for its callbacks; a test then chooses settings, installs a stream source,
 * starts sampling, waits on the recorder and stops. Callbacks arrive on stream threads, so
 * StopCapture also joins these before the results are read. The table kRates ties a sample rate to
 * the divider sent, the reduction done on the host and the transfer size, and several tests loop
 * over it.
 */
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/VantixDevice.h"
#include "vantix_interface/settings/DeviceSettingsException.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<U8>;

// The divider is 48,000,000 / rate - 1 and has to fit a byte: 1,000,000 gives 47 and 200,000 gives
// 239. Slower rates stream at 200,000 with divider 239, and the host keeps one byte in every
// mLowSpeedDivider, as 25,000 * 8 = 200,000.
struct RateCase {
    U32 mRate;
    U8 mDivider;
    U32 mLowSpeedDivider;
    U32 mTransferSize;
};

// Every rate of the model, with its divider, host-side reduction and transfer size.
const RateCase kRates[] = {
    {24'000'000, 1, 1, 512'000}, {16'000'000, 2, 1, 339'968}, {12'000'000, 3, 1, 253'952}, {8'000'000, 5, 1, 167'936},
    {4'000'000, 11, 1, 81'920},  {2'000'000, 23, 1, 40'960},  {1'000'000, 47, 1, 20'480},  {500'000, 95, 1, 8'192},
    {250'000, 191, 1, 4'096},    {200'000, 239, 1, 4'096},    {100'000, 239, 2, 4'096},    {50'000, 239, 4, 4'096},
    {25'000, 239, 8, 4'096},
};

// Members are destroyed in reverse order, the recorder before the device, so a test has to join
// the stream threads before it ends. mCapture comes first so that it also holds what the device
// prints while it is built and torn down.
class VantixDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        mUsb = MakeInitialisedFakeDevice(DeviceType::Vantix);
        mDevice = std::make_unique<VantixDevice>(mUsb);
        // Building the device has already read and written the EEPROM to settle its id. Clearing
        // the log here lets a test compare the whole log with its own traffic.
        mUsb->ClearLogs();
        mRecorder.Attach(*mDevice);
    }

    DeviceSettings SettingsAt(U32 rate) {
        DeviceSettings settings = mDevice->GetDeviceSettings();
        settings.SetDigitalOnlyPerformanceOption(SampleRateOption(rate));
        return settings;
    }

    // Stop alone does not end the threads' work; after the join no callback can still be running
    // when a test reads its recorder or lets it go out of scope.
    void StopCapture() {
        mDevice->Stop();
        mDevice->JoinStreamThreads();
    }

    TestSupport::LockedStdoutCapture mCapture;
    std::shared_ptr<FakeUsbDevice> mUsb;
    std::unique_ptr<VantixDevice> mDevice;
    CaptureRecorder mRecorder;
};

TEST_F(VantixDeviceTest, ABlankDeviceIsGivenANewIdThatIsStoredAndReadBack) {
    auto usb = MakeInitialisedFakeDevice(DeviceType::Vantix);
    VantixDevice device(usb);
    const DeviceId id = device.GetDeviceId();
    EXPECT_EQ(id.GetType(), DeviceType::Vantix);
    EXPECT_NE(id.GetId() & (U64{1} << 63), 0u);
    // The id lies in EEPROM bytes 8 to 15, lowest byte first: byte 8 is id & 0xFF, and byte 15
    // holds the top bit checked above, so it is at least 0x80.
    const Bytes stored = usb->WithState(
        [](FakeDeviceState& state) { return Bytes(state.mEeprom.begin() + 8, state.mEeprom.begin() + 16); });
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(stored[i], static_cast<U8>(id.GetId() >> (8 * i)));
    }
    const auto commands = CommandBytes(usb->CommandLog());
    ASSERT_EQ(commands.size(), 4u) << "read, write, read back, read again";
    EXPECT_EQ(commands[1][0], 0x06);

    // The next connection of the same unit keeps its id and writes nothing.
    usb->ClearLogs();
    VantixDevice again(usb);
    EXPECT_EQ(again.GetDeviceId(), id);
    EXPECT_EQ(usb->CommandLog().size(), 1u);
}

TEST_F(VantixDeviceTest, AnEndpointLayoutWithoutTheWriteEndpointIsRefused) {
    auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Vantix);
    // Three endpoints where four are needed. The constructor has to make its own check, since here
    // it gets a device whose Init has already failed.
    usb->SetEndpoints({{0x01, 512}, {0x81, 512}, {0x82, 512}});
    EXPECT_THROW(usb->Init(nullptr), RecoverableException);
    try {
        VantixDevice device(usb);
        ADD_FAILURE() << "built";
    } catch (const RecoverableException& error) {
        EXPECT_STREQ(error.what(), "Recoverable Exception: Incorrect endpoint count 3");
    }
}

TEST_F(VantixDeviceTest, SettingsOfferEightFixedChannelsAndThirteenRates) {
    const DeviceSettings settings = mDevice->GetDeviceSettings();
    EXPECT_EQ(settings.GetDeviceType(), DeviceType::Vantix);
    EXPECT_EQ(settings.GetDeviceId(), mDevice->GetDeviceId());
    EXPECT_FALSE(settings.IsFakeDevice());
    EXPECT_EQ(settings.GetUsbSpeed(), 1u);
    ASSERT_EQ(settings.ChannelCount(), 8u);
    for (U32 i = 0; i < 8; ++i) {
        EXPECT_EQ(settings.ChannelConfigByIndex(i).GetKind(), ChannelKind::Digital);
        EXPECT_EQ(settings.ChannelConfigByIndex(i).GetDigitalCapability(), ChannelCapability::AlwaysEnabled);
    }
    std::vector<SampleRateOption> options;
    settings.GetDigitalOnlyPerforamnceOptions(options);
    std::vector<U32> rates;
    for (const SampleRateOption& option : options) {
        rates.push_back(option.DigitalSampleRateHz());
    }
    std::vector<U32> expected;
    for (const RateCase& c : kRates) {
        expected.push_back(c.mRate);
    }
    EXPECT_EQ(rates, expected);
    EXPECT_EQ(mDevice->GetLedType(), 0u);
    EXPECT_EQ(mDevice->GetInterfaceSpeed(), 1u);
}

TEST_F(VantixDeviceTest, TransferSizesFollowTheByteRate) {
    for (const RateCase& c : kRates) {
        // The argument is the bit rate on the wire, so slow rates are multiplied back up to
        // 200,000 bytes per second. Sizes are in proportion to 512,000 bytes at 24 MHz, rounded
        // down to granules of 4,096: 16 MHz gives 341,333, hence 83 granules or 339,968. One
        // granule is the least, even for a rate of 0.
        EXPECT_EQ(mDevice->ComputeTransferSize(c.mRate * 8 * c.mLowSpeedDivider), c.mTransferSize) << c.mRate;
    }
    EXPECT_EQ(mDevice->ComputeTransferSize(0), 4'096u);
}

TEST_F(VantixDeviceTest, ACaptureStartsWithTheDividerStopsWithTheStopCommandAndDeliversEveryTransfer) {
    for (const RateCase& c : kRates) {
        if (c.mLowSpeedDivider != 1) {
            continue;
        }
        SCOPED_TRACE(c.mRate);
        mUsb->ClearLogs();
        mUsb->SetStreamSource(DeliverThenHold(3));
        CaptureRecorder recorder;
        recorder.Attach(*mDevice);
        DeviceSettings settings = SettingsAt(c.mRate);
        mDevice->StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(3));
        StopCapture();

        EXPECT_THAT(CommandBytes(mUsb->CommandLog()), ElementsAre(Bytes{0x01, c.mDivider}, Bytes{0x02}));
        const auto buffers = recorder.Buffers();
        ASSERT_EQ(buffers.size(), 3u);
        for (size_t b = 0; b < buffers.size(); ++b) {
            ASSERT_EQ(buffers[b].size(), c.mTransferSize);
            // One byte per sample, bit k the level of channel k: the bytes arrive as the device sent them.
            for (U32 i = 0; i < c.mTransferSize; i += 997) {
                // The position runs on from one buffer to the next, so a lost or swapped transfer
                // would show. The step of 997 keeps the work small, 514 checks for 512,000 bytes,
                // and lands on ever different offsets within a power of two.
                EXPECT_EQ(buffers[b][i], DefaultStreamByte(b * c.mTransferSize + i));
            }
        }
        for (const DeviceId& id : recorder.BufferIds()) {
            EXPECT_EQ(id, mDevice->GetDeviceId());
        }
        EXPECT_THAT(recorder.Errors(), IsEmpty());
    }
}

TEST_F(VantixDeviceTest, SlowRatesKeepEveryNthByteOfATwoHundredKilohertzStream) {
    for (const RateCase& c : kRates) {
        if (c.mLowSpeedDivider == 1) {
            continue;
        }
        SCOPED_TRACE(c.mRate);
        mUsb->ClearLogs();
        mUsb->SetStreamSource(DeliverThenHold(2));
        CaptureRecorder recorder;
        recorder.Attach(*mDevice);
        DeviceSettings settings = SettingsAt(c.mRate);
        mDevice->StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(2));
        StopCapture();

        EXPECT_THAT(CommandBytes(mUsb->CommandLog()), ElementsAre(Bytes{0x01, 239}, Bytes{0x02}));
        const auto buffers = recorder.Buffers();
        for (size_t b = 0; b < buffers.size(); ++b) {
            // The reduction can start afresh in each transfer because 2, 4 and 8 divide 4,096
            // evenly. At 25,000 a transfer keeps 512 bytes, and byte 1 of the second buffer is
            // stream byte 4,096 + 8 = 4,104.
            const U32 kept = 4'096 / c.mLowSpeedDivider;
            ASSERT_EQ(buffers[b].size(), kept);
            for (U32 i = 0; i < kept; ++i) {
                ASSERT_EQ(buffers[b][i], DefaultStreamByte(b * 4'096 + i * c.mLowSpeedDivider)) << i;
            }
        }
    }
}

TEST_F(VantixDeviceTest, RatesTheClockCannotMakeAreRefusedWithoutTraffic) {
    // 48,000,000 / 7,000,000 is not whole; 150,000 would need divider 319, too large for a byte;
    // and neither 150,000 nor 30,000 divides 200,000 evenly.
    for (const U32 rate : {7'000'000u, 150'000u, 30'000u}) {
        DeviceSettings settings = mDevice->GetDeviceSettings();
        // The rate is first put among the offered ones and then chosen, outside the try block, so
        // the refusal has to come from StartSampling itself.
        settings.SetDigitalSampleRates({rate});
        settings.SetDigitalOnlyPerformanceOption(SampleRateOption(rate));
        try {
            mDevice->StartSampling(settings);
            ADD_FAILURE() << "started at " << rate;
        } catch (const DeviceSettingsException& error) {
            EXPECT_STREQ(error.what(), "invalid sample rate");
        }
    }
    EXPECT_THAT(mUsb->CommandLog(), IsEmpty());
    EXPECT_EQ(mUsb->StreamsStarted(), 0u);
}

TEST_F(VantixDeviceTest, StreamFailuresReachOnlyTheErrorCallback) {
    // The codes combine as flags: a stream that ends with an error while the second fault is set
    // yields one report with both bits, not two reports. The first fault alone gives
    // ReadQueueError, with no stream source installed.
    const struct {
        FakeStreamSource mSource;
        FakeStreamFaults mFaults;
        VantixExceptionType mCode;
    } cases[] = {
        {[](U64, U8*, U32) { return FakeStreamAction::EndWithError; }, {}, VantixExceptionType::ReadTimeout},
        {nullptr, {true, false}, VantixExceptionType::ReadQueueError},
        {[](U64, U8*, U32) { return FakeStreamAction::EndWithError; },
         {false, true},
         VantixExceptionType::ReadTimeout | VantixExceptionType::OtherUsbError},
    };
    for (const auto& c : cases) {
        mUsb->SetStreamSource(c.mSource);
        mUsb->SetStreamFaults(c.mFaults);
        CaptureRecorder recorder;
        recorder.Attach(*mDevice);
        DeviceSettings settings = SettingsAt(1'000'000);
        mDevice->StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForError());
        StopCapture();
        ASSERT_EQ(recorder.Errors().size(), 1u);
        EXPECT_EQ(recorder.Errors()[0].mCode, c.mCode);
        EXPECT_EQ(recorder.Errors()[0].mDeviceId, mDevice->GetDeviceId());
        EXPECT_THAT(recorder.Buffers(), IsEmpty());
    }
}

TEST_F(VantixDeviceTest, AFailedStartCommandIsReportedAsAStartCommandError) {
    // No transfer is delivered, so the failed write of the start command is the one thing to
    // report. It reaches the error callback; StartSampling does not throw.
    mUsb->SetStreamSource(DeliverThenHold(0));
    mUsb->FailBulkWrites(1);
    DeviceSettings settings = SettingsAt(1'000'000);
    mDevice->StartSampling(settings);
    ASSERT_TRUE(mRecorder.WaitForError());
    StopCapture();
    EXPECT_EQ(mRecorder.Errors()[0].mCode, VantixExceptionType::StartCommandError);
}

TEST_F(VantixDeviceTest, BuffersWithoutADataCallbackAreReleased) {
    mDevice->SetDataCallback(nullptr);
    mUsb->SetStreamSource(DeliverThenHold(4));
    DeviceSettings settings = SettingsAt(25'000);
    mDevice->StartSampling(settings);
    StopCapture();
    // The leak checker of the sanitized build tells whether the four transfers were freed.
    EXPECT_THAT(mRecorder.Buffers(), IsEmpty());
}

TEST_F(VantixDeviceTest, TheStreamingWriteSendsEachSuppliedByteNTimes) {
    mUsb->SetStreamSource(DeliverThenHold(2));
    // Filled on the stream thread; read here only after both requests have come.
    U64 supplied = 0;
    std::vector<U32> requests;
    std::latch bothRequests(2);
    mDevice->SetWriteDataCallback([&](DeviceId, U8* buffer, U32 length) {
        requests.push_back(length);
        for (U32 i = 0; i < length; ++i) {
            buffer[i] = static_cast<U8>(supplied++);
        }
        bothRequests.count_down();
    });
    // WriteStart takes no settings and works at the rate of the last capture. A capture at 25,000
    // therefore runs first, and its commands are then cleared from the log.
    DeviceSettings settings = SettingsAt(25'000);
    mDevice->StartSampling(settings);
    StopCapture();
    mUsb->ClearLogs();

    mUsb->SetStreamSource(DeliverThenHold(2));
    mDevice->WriteStart();
    bothRequests.wait();
    mDevice->Stop();
    mDevice->JoinStreamThreads();

    EXPECT_THAT(CommandBytes(mUsb->CommandLog()), ElementsAre(Bytes{0x03, 239}, Bytes{0x02}));
    // At 25,000 each supplied byte goes out 8 times, so a transfer of 4,096 bytes asks for 512,
    // and two transfers send 8,192. Sent bytes 0 to 7 carry 0, bytes 8 to 15 carry 1, and the
    // value wraps to 0 again at byte 2,048.
    EXPECT_THAT(requests, ElementsAre(512u, 512u));
    const Bytes sent = mUsb->StreamOutData();
    ASSERT_EQ(sent.size(), 8'192u);
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i], static_cast<U8>(i / 8)) << i;
    }
}

TEST_F(VantixDeviceTest, AFailedWriteTransferIsReportedAsAnOtherUsbError) {
    mDevice->SetWriteDataCallback([](DeviceId, U8*, U32) {});
    DeviceSettings settings = SettingsAt(1'000'000);
    mUsb->SetStreamSource(DeliverThenHold(0));
    mDevice->StartSampling(settings);
    StopCapture();
    // The action that gives ReadTimeout in a capture gives OtherUsbError in a write. The capture
    // above must end without an error, because the check below looks at the first one recorded.
    mUsb->SetStreamSource([](U64, U8*, U32) { return FakeStreamAction::EndWithError; });
    mDevice->WriteStart();
    ASSERT_TRUE(mRecorder.WaitForError());
    StopCapture();
    EXPECT_EQ(mRecorder.Errors()[0].mCode, VantixExceptionType::OtherUsbError);
}

TEST_F(VantixDeviceTest, TheOneByteSettingTheQueryAndTheEepromCheck) {
    mUsb->WithState([](FakeDeviceState& state) { state.mControllerByte = 0x2A; });
    mDevice->SendCommand4(0x11);
    EXPECT_EQ(mDevice->QueryCommand5(), 0x2A);
    EXPECT_THAT(CommandBytes(mUsb->CommandLog()), ElementsAre(Bytes{0x04, 0x11}, Bytes{0x05}));

    mUsb->WithState([](FakeDeviceState& state) {
        for (size_t i = 0; i < 256; ++i) {
            // The contents repeat every 16 bytes, which is what the check looks for; a single bit
            // flipped at byte 200 is enough to end the repetition.
            state.mEeprom[i] = static_cast<U8>(i % 16 * 3);
        }
    });
    EXPECT_TRUE(mDevice->HasRepeatingEeprom());
    mUsb->WithState([](FakeDeviceState& state) { state.mEeprom[200] ^= 1; });
    EXPECT_FALSE(mDevice->HasRepeatingEeprom());
}

TEST(VantixSimulatedDeviceTest, OffersSettingsButEndsACaptureWithASetupFailure) {
    TestSupport::LockedStdoutCapture capture;
    VantixDevice device(DeviceId(99, DeviceType::Vantix));
    CaptureRecorder recorder;
    recorder.Attach(device);
    const DeviceSettings offered = device.GetDeviceSettings();
    EXPECT_TRUE(offered.IsFakeDevice());
    EXPECT_EQ(offered.GetUsbSpeed(), 1u);
    DeviceSettings settings = offered;
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(24'000'000));
    device.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForError());
    device.Stop();
    device.JoinStreamThreads();
    ASSERT_EQ(recorder.Errors().size(), 1u);
    EXPECT_EQ(recorder.Errors()[0].mCode, VantixExceptionType::DeviceSetupFailure);
    EXPECT_EQ(recorder.Errors()[0].mDeviceId, DeviceId(99, DeviceType::Vantix));
    EXPECT_THAT(recorder.Buffers(), IsEmpty());
    EXPECT_THAT(capture.Text(), ::testing::HasSubstr("Can no longer simulate Vantix16 data"));

    // A second capture fails alike; the device stays usable.
    device.StartSampling(settings);
    // There is no join this time, so the second report has to be in by the time Stop returns. The
    // recorder still holds the first one, which makes two.
    device.Stop();
    EXPECT_EQ(recorder.Errors().size(), 2u);
    EXPECT_EQ(device.QueryCommand5(), 1);
    EXPECT_TRUE(device.HasRepeatingEeprom());
    EXPECT_THROW(device.WriteStart(), RecoverableException);
}

} // namespace
