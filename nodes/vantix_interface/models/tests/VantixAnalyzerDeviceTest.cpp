/*
 * Exercises the VantixAnalyzerDevice base class through TestDevice, a subclass with just enough
 * behaviour to be built. A test uses one of two forms: over a FakeUsbDevice, where transfers are
 * capped and the controller answers commands, or from a DeviceId alone, which gives a simulated
 * device with no USB behind it. Faults and memory contents go into the fake through WithState, and
 * results come back as return values, exceptions or captured stdout lines. Tests that send
 * commands first load the fake's firmware and call Init on it.
 */
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/common/RecoverableMemoryException.h"
#include "vantix_interface/features/Fx3DeviceFeatures.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<U8>;

// The base with the model operations stubbed: a link speed of choice and, over a USB device, the controller features.
class TestDevice : public VantixAnalyzerDevice {
public:
    explicit TestDevice(DeviceId fakeId) : VantixAnalyzerDevice(fakeId) {}
    // FileEndpoints has to run before the features are made, because they are built from
    // mCommandOutEndpoint and mCommandInEndpoint. The body reads mUsbDevice, since the parameter
    // has already been moved into the base.
    TestDevice(std::shared_ptr<UsbDevice> usbDevice, U32 speed)
        : VantixAnalyzerDevice(std::move(usbDevice)), mSpeed(speed) {
        FileEndpoints(nullptr);
        if (mUsbDevice->IsFx3Device()) {
            mFx2Features = std::make_unique<Fx3DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
        } else {
            mFx2Features = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
        }
    }
    // A device whose memory is exhausted.
    void FailAllocations() { mFailAllocations = true; }

    U32 GetInterfaceSpeed() override { return mSpeed; }
    U32 GetLedType() override { return 0; }
    DeviceSettings GetDeviceSettings() override { return DeviceSettings(DeviceType::Vantix, mDeviceId, mFakeDevice); }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    void JoinStreamThreads() override {}

protected:
    // A null return stands for exhausted memory; AllocateBuffer has to turn it into a
    // RecoverableMemoryException.
    void* AllocateMemory(size_t size) override {
        return mFailAllocations ? nullptr : VantixAnalyzerDevice::AllocateMemory(size);
    }

private:
    U32 mSpeed = 1;
    bool mFailAllocations = false;
};

// Sets the process-wide transfer-size limit for one test.
class TransferLimit {
public:
    // The exchange sets the new limit and fetches the old one in one step; the destructor restores
    // it even when a failed ASSERT leaves the test early.
    explicit TransferLimit(U32 limit) : mPrevious(gMaxTransferSizeLimit.exchange(limit)) {}
    ~TransferLimit() { gMaxTransferSizeLimit = mPrevious; }

private:
    U32 mPrevious;
};

TEST(VantixAnalyzerDeviceTest, APhysicalDeviceStartsUnknownAndASimulatedOneWithItsIdentity) {
    auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Vantix);
    TestDevice physical(usb, 1);
    EXPECT_EQ(physical.GetDeviceId(), DeviceId(0, DeviceType::Unknown));
    EXPECT_FALSE(physical.IsFakeDevice());
    TestDevice simulated(DeviceId(77, DeviceType::Vantix4));
    EXPECT_EQ(simulated.GetDeviceId(), DeviceId(77, DeviceType::Vantix4));
    EXPECT_TRUE(simulated.IsFakeDevice());
}

TEST(VantixAnalyzerDeviceTest, TransfersAreCappedByTheLimitInWholeGranules) {
    // The limit is rounded down to whole granules, 4,096 bytes at speed 1 and 16,384 at speed 2,
    // but stays between one granule and 1,638,400; 0 leaves just that maximum. A limit of 100,000
    // gives 24 * 4,096 = 98,304 at speed 1 and 6 * 16,384 = 98,304 at speed 2. A request below the
    // cap passes unrounded and prints nothing, as 10,000 does at speed 2 with a limit of 5,000.
    const struct {
        U32 mLimit;
        U32 mSpeed;
        U32 mRequest;
        U32 mResult;
    } cases[] = {
        {0, 1, 2'000'000, 1'638'400},
        {0, 1, 1'638'400, 1'638'400},
        {5'000, 1, 10'000, 4'096},
        {5'000, 2, 10'000, 10'000},
        {5'000, 2, 20'000, 16'384},
        {100'000, 1, 200'000, 98'304},
        {100'000, 2, 200'000, 98'304},
        {1'638'399, 1, 2'000'000, 1'634'304},
        {1'638'400, 1, 2'000'000, 1'638'400},
        {4'000'000, 2, 3'000'000, 1'638'400},
        {1, 1, 4'096, 4'096},
        {1, 1, 4'097, 4'096},
    };
    auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Vantix);
    for (const auto& c : cases) {
        TransferLimit limit(c.mLimit);
        TestDevice device(usb, c.mSpeed);
        TestSupport::LockedStdoutCapture capture;
        EXPECT_EQ(device.AdjustTransferSize(c.mRequest), c.mResult) << c.mLimit << " " << c.mRequest;
        const auto lines = capture.LinesStartingWith("ideal transfer size ");
        if (c.mResult < c.mRequest) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0],
                        HasSubstr("ideal transfer size " + std::to_string(c.mRequest) + " bytes exceeds limit " +
                                  std::to_string(c.mResult) + ", capping transfer size. [ "));
        } else {
            EXPECT_THAT(lines, IsEmpty());
        }
    }
    TransferLimit limit(5'000);
    // The cap does not apply without a USB link: ten million bytes pass a limit of 5,000.
    TestDevice simulated(DeviceId(1, DeviceType::Vantix4));
    EXPECT_EQ(simulated.AdjustTransferSize(10'000'000), 10'000'000u);
}

TEST(VantixAnalyzerDeviceTest, TheIdealTransferHoldsAThirtiethOfASecondInWholeGranules) {
    TransferLimit none(0);
    auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Vantix4);
    TestDevice highSpeed(usb, 1);
    TestDevice superSpeed(usb, 2);
    // The argument is in bits per second and the result is rounded up: 2,400,000 / 8 / 30 = 10,000
    // bytes, which takes three granules of 4,096 at speed 1 and one of 16,384 at speed 2.
    EXPECT_EQ(highSpeed.ComputeIdealTransferSize(2'400'000), 12'288u);
    EXPECT_EQ(superSpeed.ComputeIdealTransferSize(2'400'000), 16'384u);
    EXPECT_EQ(highSpeed.ComputeIdealTransferSize(240 * 4'096), 4'096u);
    EXPECT_EQ(highSpeed.ComputeIdealTransferSize(0), 0u);
    TestSupport::LockedStdoutCapture capture;
    EXPECT_EQ(highSpeed.ComputeIdealTransferSize(U64{1} << 50), 1'638'400u);
    TestDevice simulated(DeviceId(1, DeviceType::Vantix4));
    EXPECT_EQ(simulated.ComputeIdealTransferSize(96'000'000), 401'408u);
}

TEST(VantixAnalyzerDeviceTest, ASleepUntilAPastDeadlineReturnsUnlessInterrupted) {
    TestDevice device(DeviceId(1, DeviceType::Vantix4));
    const auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
    device.InterruptibleSleepUntil(past);
    device.CheckInterrupted();

    device.Interrupt();
    // An interrupt wins over the deadline, so this throws though nothing is left to wait for.
    // Throwing does not clear the flag; the next check throws too, until ClearStopFlags.
    EXPECT_THROW(device.InterruptibleSleepUntil(past), VantixAnalyzerDevice::ThreadInterrupted);
    EXPECT_THROW(device.CheckInterrupted(), VantixAnalyzerDevice::ThreadInterrupted);
    device.ClearStopFlags();
    device.CheckInterrupted();
    device.InterruptibleSleepUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(1));
}

TEST(VantixAnalyzerDeviceTest, BuffersComeFromMallocAndExhaustedMemoryThrows) {
    TestDevice device(DeviceId(1, DeviceType::Vantix4));
    U8* buffer = device.AllocateBuffer(4'096);
    buffer[4'095] = 1;
    std::free(buffer);
    // A length of zero must not be taken for exhausted memory. Whatever pointer comes back, free
    // accepts it, null included.
    std::free(device.AllocateBuffer(0));
    device.FailAllocations();
    EXPECT_THROW(device.AllocateBuffer(16), RecoverableMemoryException);
}

TEST(VantixAnalyzerDeviceTest, TheMemberResponsivenessTestAnswersFalseInsteadOfThrowing) {
    TestDevice simulated(DeviceId(1, DeviceType::Vantix4));
    EXPECT_FALSE(simulated.IsDeviceResponsive());

    auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Vantix4);
    usb->LoadFirmwareIntoRam();
    usb->Init(nullptr);
    TestDevice device(usb, 1);
    EXPECT_TRUE(device.IsDeviceResponsive());
    EXPECT_TRUE(VantixAnalyzerDevice::IsDeviceResponsive(usb.get()));
    EXPECT_TRUE(VantixAnalyzerDevice::ProbeDevice(usb.get(), UsbEndpoint(0x01, 512), UsbEndpoint(0x81, 512)));

    // Enough wrong answers for both calls below: the member turns the failure into false, the
    // static function throws.
    usb->WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 100; });
    TestSupport::LockedStdoutCapture capture;
    EXPECT_FALSE(device.IsDeviceResponsive());
    EXPECT_THROW(VantixAnalyzerDevice::IsDeviceResponsive(usb.get()), RecoverableException);
}

// One emulated EEPROM and the size that detection should report. A blank part holds 0xFF
// throughout, so its contents repeat at every distance and detection settles on 16, whatever the
// real size.
struct EepromCase {
    DeviceType mType;
    size_t mPartSize; // the emulated part; addresses wrap at it
    bool mBlank;
    U32 mDetected;
};

TEST(VantixAnalyzerDeviceTest, TheEepromSizeIsWhereItsContentsWrapAround) {
    const EepromCase cases[] = {
        {DeviceType::Vantix, 256, false, 256},       {DeviceType::Vantix, 128, false, 128},
        {DeviceType::Vantix, 256, true, 16},         {DeviceType::VantixPro8, 4096, false, 4096},
        {DeviceType::VantixPro8, 2048, false, 2048}, {DeviceType::VantixPro8, 4096, true, 16},
    };
    for (const EepromCase& c : cases) {
        auto usb = std::make_shared<FakeUsbDevice>(c.mType);
        usb->LoadFirmwareIntoRam();
        usb->Init(nullptr);
        Bytes contents(c.mPartSize, 0xFF);
        if (!c.mBlank) {
            for (size_t i = 0; i < contents.size(); ++i) {
                // As 13 is odd, 256 consecutive bytes all differ, and i / 256 shifts each
                // following page by one: byte 0 is 0 and byte 256 is 1. Without that term a
                // 4,096-byte part would look as if it wrapped at 256.
                contents[i] = static_cast<U8>(i * 13 + i / 256);
            }
        }
        usb->WithState([&](FakeDeviceState& state) { state.mEeprom = contents; });
        TestDevice device(usb, 1);
        EXPECT_EQ(device.DetectEepromSize(), c.mDetected) << c.mPartSize;
        const Bytes dump = device.DumpEeprom();
        EXPECT_EQ(dump, Bytes(contents.begin(), contents.begin() + c.mDetected)) << c.mPartSize;
    }
    TestDevice simulated(DeviceId(1, DeviceType::Vantix4));
    EXPECT_THAT(simulated.DumpEeprom(), IsEmpty());
}

} // namespace
