/*
 * Runs a device's start-up against a fake whose RAM, commands and control transfers can be read
 * back. With endpoints, Init probes the controller and, on models with a checksum command,
 * compares the RAM with the image; a mismatch or missing endpoints lead to a download by control
 * writes, after which the firmware is not yet ready and a new connection is needed. Records and
 * RamWrites bring the image and the transfer log into comparable addresses and data, so the tests
 * can check contents and order together. Tests that expect the RAM check to pass put the image
 * there before Init.
 */
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/usb/Crc8.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/usb/HexFileHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Bytes = std::vector<U8>;

struct ProgressCall {
    bool mDone;
    double mFraction;
};

struct ProgressRecorder {
    std::vector<ProgressCall> mCalls;
    // The returned function keeps a pointer to this recorder, so the recorder must stay in place
    // and outlive its use; the tests declare it before the device.
    UsbDevice::ProgressFunction Function() {
        return [this](bool done, double fraction) { mCalls.push_back({done, fraction}); };
    }
};

struct Record {
    U32 mAddress;
    Bytes mData;
};

// The data records of an image, in order.
std::vector<Record> Records(DeviceType type) {
    const std::string* lines = nullptr;
    U32 count = 0;
    GetHexFileLines(type, &lines, &count);
    const bool extended = IsFx3DeviceType(type);
    std::vector<Record> records;
    for (U32 i = 0; i < count; ++i) {
        // Sized for the largest record, as the parser writes straight into it; it is cut to the
        // real length afterwards.
        Record record{0, Bytes(4096)};
        U32 length = 0;
        // Stopping at the end record matters for images with an empty line behind it, such as
        // Vantix4's, because the parser treats an empty line as a failure.
        if (HexFileHelper::GetDataFromHexFileString(lines[i], 4096, &record.mAddress, record.mData.data(), &length,
                                                    extended)) {
            break;
        }
        record.mData.resize(length);
        records.push_back(std::move(record));
    }
    return records;
}

// RAM writes (request 0xA0) as (address, data).
std::vector<std::pair<U32, Bytes>> RamWrites(const FakeUsbDevice& device) {
    std::vector<std::pair<U32, Bytes>> writes;
    for (const FakeControlTransfer& transfer : device.ControlLog()) {
        if (transfer.mRequest == 0xA0 && !transfer.mIn) {
            // The value holds the low 16 address bits and the index the high 16: 0x3000 and 0x4000
            // give 0x40003000.
            writes.emplace_back(transfer.mValue | (U32{transfer.mIndex} << 16), transfer.mData);
        }
    }
    return writes;
}

// The writes that restart the CPU: hold it with 1 at 0xE600, clear 0xE680 while it is held, then
// release it with 0.
std::vector<std::pair<U32, Bytes>> CpuRestart() {
    return {{0xE600, {1}}, {0xE680, {0}}, {0xE600, {0}}};
}

TEST(UsbDeviceFirmwareTest, TheSpeedClassFollowsTheLargestPacketSizeAndNeverDrops) {
    const struct {
        std::vector<U16> mSizes;
        U32 mSpeed;
    } cases[] = {
        {{64, 64, 64, 64}, 0},         {{512, 512, 512, 512}, 1}, {{1023, 64, 64, 64}, 1},
        {{1024, 1024, 1024, 1024}, 2}, {{64, 512, 64, 64}, 1},    {{512, 1024, 64, 64}, 2},
    };
    // The largest size decides: 64 gives class 0, 512 and 1023 give 1, and 1024 gives 2. In the
    // sizes 64, 512, 64, 64 the later small endpoints must not bring the class back from 1 to 0.
    for (const auto& c : cases) {
        FakeUsbDevice device(DeviceType::Vantix4);
        const U8 addresses[] = {0x01, 0x81, 0x82, 0x06};
        std::vector<UsbEndpoint> endpoints;
        for (size_t i = 0; i < 4; ++i) {
            endpoints.emplace_back(addresses[i], c.mSizes[i]);
        }
        device.SetEndpoints(endpoints);
        // Without the image in RAM this model would fail its check and go on to a download instead
        // of becoming ready.
        device.LoadFirmwareIntoRam();
        device.Init(nullptr);
        EXPECT_TRUE(device.IsFirmwareReady());
        EXPECT_EQ(device.GetUsbSpeed(), c.mSpeed) << c.mSizes[0] << " " << c.mSizes[1];
        EXPECT_EQ(device.GetEndpoints(), endpoints);
    }
}

TEST(UsbDeviceFirmwareTest, RunningFirmwareIsVerifiedRecordByRecordAboveTheUnverifiedAddresses) {
    ProgressRecorder progress;
    TestSupport::LockedStdoutCapture output;
    FakeUsbDevice device(DeviceType::Vantix4);
    device.LoadFirmwareIntoRam();
    device.Init(progress.Function());
    EXPECT_TRUE(device.IsFirmwareReady());
    EXPECT_THAT(RamWrites(device), IsEmpty());
    EXPECT_EQ(device.ReEnumerationWaits(), 0u);

    std::vector<U32> checked;
    for (const FakeCommand& command : device.CommandLog()) {
        if (command.mBytes[0] == 0x85) {
            // Both addresses in the command are sent low byte first: start in bytes 1 and 2, end
            // in bytes 3 and 4.
            checked.push_back(command.mBytes[1] | (U32{command.mBytes[2]} << 8));
            // The end address is inclusive, so a 16-byte record at 0x0100 would end at 0x010F. The
            // record at 0xFF is a single byte and ends where it starts.
            EXPECT_EQ(command.mBytes[3] | (U32{command.mBytes[4]} << 8),
                      checked.back() + (checked.back() == 0xFF ? 0 : 15));
        }
    }
    std::vector<U32> expected;
    for (const Record& record : Records(DeviceType::Vantix4)) {
        if (record.mAddress > 0xFE) {
            expected.push_back(record.mAddress);
        }
    }
    EXPECT_EQ(checked, expected);
    // 0xFF is the lowest address that is compared. Without a record there, a boundary moved up by
    // one would go unnoticed.
    EXPECT_THAT(checked, ::testing::Contains(0xFFu));

    // One call for each compared record, then a final one that reports completion.
    ASSERT_THAT(progress.mCalls, SizeIs(expected.size() + 1));
    for (size_t i = 0; i + 1 < progress.mCalls.size(); ++i) {
        EXPECT_FALSE(progress.mCalls[i].mDone);
        EXPECT_GT(progress.mCalls[i].mFraction, 0.0);
        EXPECT_LT(progress.mCalls[i].mFraction, 1.0);
    }
    EXPECT_TRUE(progress.mCalls.back().mDone);
    EXPECT_EQ(progress.mCalls.back().mFraction, 1.0);
    EXPECT_THAT(output.LinesStartingWith("Firmware Verification took "), SizeIs(1));
    EXPECT_THAT(output.LinesStartingWith("4 endpoints [ "), SizeIs(1));
}

TEST(UsbDeviceFirmwareTest, TheAnalogEightChannelModelReportsTheCheckUpToItsShare) {
    ProgressRecorder progress;
    FakeUsbDevice device(DeviceType::Vantix8);
    device.LoadFirmwareIntoRam();
    device.Init(progress.Function());
    EXPECT_TRUE(device.IsFirmwareReady());
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(progress.mCalls.empty());
    for (const ProgressCall& call : progress.mCalls) {
        // Unlike Vantix4, whose last call is done at 1.0, this model never reports completion from
        // the check and stays at or below 0.39.
        EXPECT_FALSE(call.mDone);
        EXPECT_LE(call.mFraction, 0.39);
    }
}

TEST(UsbDeviceFirmwareTest, ModelsWithoutAChecksumCommandPassOnTheProbeAlone) {
    for (const DeviceType type : {DeviceType::Vantix, DeviceType::Vantix16}) {
        ProgressRecorder progress;
        FakeUsbDevice device(type); // nothing in RAM: only the probe is asked
        device.Init(progress.Function());
        EXPECT_TRUE(device.IsFirmwareReady());
        EXPECT_THAT(progress.mCalls, IsEmpty());
        for (const FakeCommand& command : device.CommandLog()) {
            // 0x7D is the probe's command byte; a checksum request would start with 0x85.
            EXPECT_EQ(command.mBytes[0], 0x7D);
        }
    }
}

TEST(UsbDeviceFirmwareTest, AnFx3ModelPassesWheneverItAnswersTheProbe) {
    ProgressRecorder progress;
    TestSupport::LockedStdoutCapture output;
    FakeUsbDevice device(DeviceType::VantixPro16);
    // The RAM is left empty on purpose: a comparison with the image would fail here, so being
    // ready shows that none was made.
    device.Init(progress.Function());
    EXPECT_TRUE(device.IsFirmwareReady());
    EXPECT_EQ(device.GetUsbSpeed(), 2u);
    EXPECT_THAT(progress.mCalls, IsEmpty());
    EXPECT_THAT(output.LinesStartingWith("Firmware Verification took "), IsEmpty());
    EXPECT_THAT(RamWrites(device), IsEmpty());
}

TEST(UsbDeviceFirmwareTest, AWrongByteRestartsTheCpuAndDownloadsTheImage) {
    ProgressRecorder progress;
    TestSupport::LockedStdoutCapture output;
    FakeUsbDevice device(DeviceType::Vantix4);
    device.LoadFirmwareIntoRam();
    const std::vector<Record> records = Records(DeviceType::Vantix4);
    const Record& damaged = records[5];
    // The damaged record must lie above the skipped addresses, or the check would never see the
    // change.
    ASSERT_GT(damaged.mAddress, 0xFEu);
    device.WithState([&](FakeDeviceState& state) {
        // Flipping one bit guarantees a byte that differs from the image, whatever its value was.
        const U8 wrong = state.ReadRam(damaged.mAddress + 3) ^ 0x10;
        state.WriteRam(damaged.mAddress + 3, &wrong, 1);
    });

    device.Init(progress.Function());
    // A finished download does not make this object ready; that takes a new connection, as the end
    // of the test shows.
    EXPECT_FALSE(device.IsFirmwareReady());

    // The mismatch leaves the CPU running; then the download holds it, writes every record and releases it.
    std::vector<std::pair<U32, Bytes>> expected = CpuRestart();
    expected.emplace_back(0xE600, Bytes{1});
    for (const Record& record : records) {
        expected.emplace_back(record.mAddress, record.mData);
    }
    expected.emplace_back(0xE680, Bytes{0});
    expected.emplace_back(0xE600, Bytes{0});
    // Compares the whole sequence, so a record written before the CPU is held or after it is
    // released fails the test, even if the RAM ends up right.
    EXPECT_EQ(RamWrites(device), expected);
    EXPECT_EQ(device.ReEnumerationWaits(), 1u);
    EXPECT_THAT(output.LinesStartingWith("FakeUsbDevice::Init() Downloading firmware [ "), SizeIs(1));
    EXPECT_THAT(output.LinesStartingWith("Firmware download took "), ElementsAre(HasSubstr(" seconds. [ ")));
    EXPECT_THAT(output.LinesStartingWith("Firmware Verification took "), IsEmpty());
    // No progress after the mismatch: only the records checked before it.
    for (const ProgressCall& call : progress.mCalls) {
        EXPECT_FALSE(call.mDone);
    }

    // The controller now holds the image and came back with the new firmware: the next connection passes.
    FakeUsbDevice reconnected(DeviceType::Vantix4);
    // The second fake starts with its own state, so the downloaded RAM is copied over to stand for
    // the same controller coming back.
    reconnected.WithState(
        [&](FakeDeviceState& state) { device.WithState([&](FakeDeviceState& old) { state.mRam = old.mRam; }); });
    reconnected.Init(nullptr);
    EXPECT_TRUE(reconnected.IsFirmwareReady());
    // One start for each release of the CPU: the restart after the mismatch and the end of the
    // download.
    EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.mProgramStarts; }), 2u);
}

TEST(UsbDeviceFirmwareTest, RecordsAtTheLowestAddressesAreNeverCompared) {
    FakeUsbDevice device(DeviceType::Vantix8);
    device.LoadFirmwareIntoRam();
    device.WithState([](FakeDeviceState& state) {
        // Address 0x80 lies in a record that starts at or below 0xFE, so even a fully inverted
        // byte there must not cause a download.
        const U8 wrong = state.ReadRam(0x80) ^ 0xFF;
        state.WriteRam(0x80, &wrong, 1);
    });
    device.Init(nullptr);
    EXPECT_TRUE(device.IsFirmwareReady());
}

TEST(UsbDeviceFirmwareTest, AControllerWithoutEndpointsLacksItsFirmware) {
    TestSupport::LockedStdoutCapture output;
    FakeUsbDevice device(DeviceType::Vantix);
    device.SetEndpoints({});
    device.Init(nullptr);
    EXPECT_FALSE(device.IsFirmwareReady());
    EXPECT_THAT(device.CommandLog(), IsEmpty()); // no probe, nothing on the bulk endpoints
    EXPECT_EQ(device.GetUsbSpeed(), 0u);
    EXPECT_THAT(output.LinesStartingWith("0 endpoints [ "), SizeIs(1));

    const std::vector<std::pair<U32, Bytes>> writes = RamWrites(device);
    ASSERT_GE(writes.size(), 3u);
    // The sequence opens with the hold itself. No restart comes before it, as there is after a
    // mismatch.
    EXPECT_EQ(writes.front(), (std::pair<U32, Bytes>{0xE600, {1}}));
    EXPECT_EQ(writes[writes.size() - 2], (std::pair<U32, Bytes>{0xE680, {0}}));
    EXPECT_EQ(writes.back(), (std::pair<U32, Bytes>{0xE600, {0}}));
    // Shows that the data reached the bottom of the RAM, not only that writes were logged.
    EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.ReadRam(0, 3); }), (Bytes{0x02, 0x01, 0x00}));
}

TEST(UsbDeviceFirmwareTest, AnFx3DownloadEndsByStartingTheProgramAtItsEntryAddress) {
    FakeUsbDevice device(DeviceType::VantixPro8);
    device.SetEndpoints({});
    device.Init(nullptr);
    EXPECT_FALSE(device.IsFirmwareReady());

    std::vector<std::pair<U32, Bytes>> expected;
    for (const Record& record : Records(DeviceType::VantixPro8)) {
        expected.emplace_back(record.mAddress, record.mData);
    }
    const std::string* lines = nullptr;
    U32 count = 0;
    GetHexFileLines(DeviceType::VantixPro8, &lines, &count);
    U32 entry = 0;
    U8 unused[1];
    U32 unusedLength = 0;
    // The last line is the empty one after the separator, so the end record is at count - 2. It
    // carries no data, hence the buffer limit of 0.
    ASSERT_TRUE(HexFileHelper::GetDataFromHexFileString(lines[count - 2], 0, &entry, unused, &unusedLength, true));
    // A write without data to the entry address starts the program. The FX3 sequence has no hold
    // or release at 0xE600, so this must come last, once all records are in place.
    expected.emplace_back(entry, Bytes{});
    EXPECT_EQ(RamWrites(device), expected);
    EXPECT_EQ(device.WithState([](FakeDeviceState& state) { return state.mFx3EntryAddress; }), entry);
    EXPECT_EQ(device.ReEnumerationWaits(), 1u);
}

TEST(UsbDeviceFirmwareTest, ABlankBoardTakesAnotherModelsImage) {
    FakeUsbDevice device(DeviceType::UnprogrammedFx2);
    const FirmwareLines vantix16 = InitVantix16FirmwareLines();
    // Passes the lines in directly, so the image need not be the one that belongs to the device's
    // own type.
    device.DownloadFirmwareLines(vantix16.mLines, vantix16.mCount);
    for (const Record& record : Records(DeviceType::Vantix16)) {
        EXPECT_EQ(device.WithState([&](FakeDeviceState& state) {
            return state.ReadRam(record.mAddress, static_cast<U32>(record.mData.size()));
        }),
                  record.mData);
    }
    // The check now compares against the new image.
    device.Init(nullptr);
    EXPECT_TRUE(device.IsFirmwareReady());
}

TEST(UsbDeviceFirmwareTest, TransferFailuresEndTheCheckAndTheDownload) {
    {
        FakeUsbDevice device(DeviceType::Vantix4);
        device.SetEndpoints({});
        // With no endpoints Init goes straight to the download, so the failure strikes its first
        // transfer and no RAM write is logged.
        device.FailControlTransfers(1);
        EXPECT_THROW(device.Init(nullptr), RecoverableException);
        EXPECT_THAT(RamWrites(device), IsEmpty());
    }
    {
        // A device that does not answer the probe is neither verified nor given firmware.
        FakeUsbDevice device(DeviceType::Vantix4);
        // Enough wrong answers in a row to make Init give up. It must throw and not fall back to a
        // download, since silence does not prove that the firmware is missing.
        device.WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 5; });
        EXPECT_THROW(device.Init(nullptr), RecoverableException);
        EXPECT_THAT(RamWrites(device), IsEmpty());
        EXPECT_FALSE(device.IsFirmwareReady());
    }
}

} // namespace
