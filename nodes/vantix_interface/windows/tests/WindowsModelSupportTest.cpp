/*
 * Checks two rules of the capture model base over the emulated WinUSB transport: how a wished
 * transfer size is cut to the pipe's and the process-wide limit, and what the still-connected
 * query answers and reports. A minimal model sits on a device that ReadyDevice has plugged into
 * FakeWin32 and initialised, so calls run from the model through the USB device to the emulated
 * board. The query depends on a stream-started mark kept by the USB device, so the order of
 * streams, queries and unplugging decides each expected answer.
 */
#include "WinUsbTestBench.h"

#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace WinUsbTestBench;
using testing::HasSubstr;

// A capture model reduced to what the transport-facing rules need.
class ModelOverWinUsb : public VantixAnalyzerDevice {
public:
    ModelOverWinUsb(std::shared_ptr<UsbDevice> usbDevice, U32 speed)
        : VantixAnalyzerDevice(std::move(usbDevice)), mSpeed(speed) {}
    // Builds a simulated model, which has an id but no USB device behind it.
    explicit ModelOverWinUsb(DeviceId simulatedId) : VantixAnalyzerDevice(simulatedId), mSpeed(1) {}
    U32 GetInterfaceSpeed() override { return mSpeed; }
    U32 GetLedType() override { return 0; }
    DeviceSettings GetDeviceSettings() override { return DeviceSettings(DeviceType::Vantix4, mDeviceId, mFakeDevice); }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    void JoinStreamThreads() override {}

private:
    U32 mSpeed;
};

// Sets the process-wide limit for one scope and puts the previous value back at its end, so that
// no case affects the next. Instances have to be nested, not interleaved.
class TransferLimit {
public:
    explicit TransferLimit(U32 limit) : mPrevious(gMaxTransferSizeLimit.exchange(limit)) {}
    ~TransferLimit() { gMaxTransferSizeLimit = mPrevious; }

private:
    U32 mPrevious;
};

class WindowsModelSupportTest : public testing::Test {
protected:
    void SetUp() override { FakeWin32::Reset(); }
    void TearDown() override { FakeWin32::Reset(); }

    std::shared_ptr<TestWindowsUsbDevice> ReadyDevice(ULONG maxTransferSize) {
        BenchOptions options;
        options.mMaxTransferSize = maxTransferSize;
        // Kept in the fixture so that a test can unplug the board by its path later.
        mBench = AddDevice(DeviceType::Vantix4, options);
        auto device = std::make_shared<TestWindowsUsbDevice>(mBench.mPath, DeviceType::Vantix4);
        device->Init(nullptr);
        return device;
    }

    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    BenchDevice mBench;
};

TEST_F(WindowsModelSupportTest, TransfersAreCappedByThePipesLimitInWholeGranules) {
    // A process limit of 0 sets no cap. 100,000 bytes hold 24 granules of 4,096 or 6 of 16,384,
    // and both come to 98,304; 50,000 bytes hold 12 of 4,096, which is 49,152. A pipe limit of
    // 3,000 holds none and is raised to one granule.
    const struct {
        ULONG mPipeLimit;
        U32 mProcessLimit;
        U32 mSpeed;
        U32 mRequest;
        U32 mResult;
    } cases[] = {
        {0x200000, 0, 1, 1'000'000, 1'000'000},         // within the pipe's limit
        {0x200000, 0, 1, 3'000'000, 2'097'152},         // above it: the pipe's limit, not the 1,638,400 of Linux
        {100'000, 0, 1, 200'000, 98'304},               // whole 4 KiB granules
        {100'000, 0, 2, 200'000, 98'304},               // whole 16 KiB granules on SuperSpeed
        {3'000, 0, 1, 10'000, 4'096},                   // never below one granule
        {0x200000, 50'000, 1, 100'000, 49'152},         // the smaller process-wide limit holds
        {0x200000, 4'000'000, 1, 3'000'000, 2'097'152}, // a larger process-wide limit changes nothing
        {0x200000, 50'000, 1, 40'000, 40'000},
    };
    for (const auto& c : cases) {
        // The model and device of the previous round are already destroyed here, so the reset
        // takes nothing away from a live object.
        FakeWin32::Reset();
        TransferLimit limit(c.mProcessLimit);
        ModelOverWinUsb model(ReadyDevice(c.mPipeLimit), c.mSpeed);
        TestSupport::LockedStdoutCapture capture;
        EXPECT_EQ(model.AdjustTransferSize(c.mRequest), c.mResult) << c.mPipeLimit << " " << c.mProcessLimit;
        if (c.mResult < c.mRequest) {
            EXPECT_THAT(capture.Text(),
                        HasSubstr("ideal transfer size " + std::to_string(c.mRequest) + " bytes exceeds limit " +
                                  std::to_string(c.mResult) + ", capping transfer size."));
        }
    }
}

TEST_F(WindowsModelSupportTest, StillConnectedQueryMarksAFalseDisconnectOnlyAfterAStream) {
    const auto device = ReadyDevice(0x100000);
    ModelOverWinUsb model(device, 1);
    // Starts as true, so that the first query has to write false itself.
    bool logFalseDisconnect = true;

    EXPECT_TRUE(model.IsDeviceStillConnected(&logFalseDisconnect));
    EXPECT_FALSE(logFalseDisconnect) << "no stream was started";

    // The receiver of a buffer owns it, so the callback frees it.
    device->StartStream(
        UsbEndpoint(0x82, 512), 4096, [&](U8* buffer, U32, VantixExceptionType) { std::free(buffer); }, nullptr,
        nullptr);
    device->StopStream();
    device->JoinStreamThreads();
    EXPECT_TRUE(model.IsDeviceStillConnected(&logFalseDisconnect));
    EXPECT_TRUE(logFalseDisconnect);
    EXPECT_FALSE(device->WasStreamStarted()) << "the answer clears the mark";
    // Without a new stream the second answer reports no false disconnect, because the first one
    // used up the mark.
    EXPECT_TRUE(model.IsDeviceStillConnected(&logFalseDisconnect));
    EXPECT_FALSE(logFalseDisconnect);

    device->StartStream(
        UsbEndpoint(0x82, 512), 4096, [&](U8* buffer, U32, VantixExceptionType) { std::free(buffer); }, nullptr,
        nullptr);
    device->StopStream();
    device->JoinStreamThreads();
    FakeWin32::Unplug(mBench.mPath);
    EXPECT_FALSE(model.IsDeviceStillConnected(&logFalseDisconnect));
    EXPECT_FALSE(logFalseDisconnect);
    EXPECT_TRUE(device->WasStreamStarted()) << "kept until the device answers again";
    // The output pointer is optional.
    EXPECT_FALSE(model.IsDeviceStillConnected(nullptr));
}

TEST_F(WindowsModelSupportTest, SimulatedDeviceIsNeverStillConnected) {
    ModelOverWinUsb simulated(DeviceId(5, DeviceType::Vantix4));
    bool logFalseDisconnect = true;
    // There is no USB device to ask, so the answer is false.
    EXPECT_FALSE(simulated.IsDeviceStillConnected(&logFalseDisconnect));
}

} // namespace
