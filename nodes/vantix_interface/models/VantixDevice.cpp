/*
 * Runs the 8-channel digital model, whose samples are one byte each. StartSampling turns the
 * sample rate into a clock divider, a low-speed divider and a transfer size, and WriteStart reuses
 * the values it stored. The hardware goes no slower than 200 kHz here, so for lower rates OnRead
 * thins the captured bytes and OnWrite repeats the supplied ones. A simulated device has no USB
 * device: its capture thread only reports a setup failure, and streaming writes are refused.
 */
#include "vantix_interface/models/VantixDevice.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/Fx2DeviceFeatures.h"
#include "vantix_interface/settings/DeviceSettingsException.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace {

constexpr U8 kStartCommand = 0x01;
constexpr U8 kStopCommand = 0x02;
constexpr U8 kStartWriteCommand = 0x03;
constexpr U8 kSettingCommand = 0x04;
constexpr U8 kQueryCommand = 0x05;

constexpr U32 kClockHz = 48'000'000;
constexpr U32 kSlowestHardwareRateHz = 200'000;
// The hardware rate is the clock over the divider plus one: 48,000,000 / 240 = 200,000.
constexpr U8 kSlowestHardwareDivider = 239;
constexpr U32 kEndpointCount = 4;
constexpr U32 kSimulatedInterfaceSpeed = 1;

constexpr U32 kTransferGranule = 4'096;
constexpr U32 kLargestMultiplier = 125;
// 620/119: the transfer multiplier per megabyte per second.
constexpr double kTransferMultiplierPerMegabyte = 5.2100840336134455;

// The rates made on the host from a 200 kHz stream, with how many bytes make one kept byte.
U32 LowSpeedDividerFor(U32 rate) {
    switch (rate) {
        case 100'000:
            return 2;
        case 50'000:
            return 4;
        case 25'000:
            return 8;
        default:
            return 0;
    }
}

bool IsValidLowSpeedDivider(U32 divider) {
    return divider == 2 || divider == 4 || divider == 8;
}

// Keeps bytes 0, N, 2N, … of the first `length` bytes at the front, in place.
void ContractReadData(U8* data, U32 length, U32 lowSpeedDivider) {
    if (lowSpeedDivider == 1) {
        return;
    }
    if (!IsValidLowSpeedDivider(lowSpeedDivider)) {
        TERVAN_ASSERT_FAIL("_LowSpeedDivider is not a valid size: " + std::to_string(lowSpeedDivider));
    }
    const U32 kept = length / lowSpeedDivider;
    for (U32 i = 1; i < kept; ++i) {
        data[i] = data[i * lowSpeedDivider];
    }
}

// Widens the first length / N bytes in place so that byte j holds source byte j / N, walking from the end.
void ExpandWriteData(U8* data, U32 length, U32 lowSpeedDivider) {
    if (lowSpeedDivider == 1) {
        return;
    }
    U32 target = length;
    for (U32 source = length / lowSpeedDivider; source > 0; --source) {
        // Copied out first, because the last group written covers its own source byte at index 0.
        // With 8 bytes and a divider of 4, source byte 1 fills bytes 7 to 4, then byte 0 fills 3
        // to 0.
        const U8 value = data[source - 1];
        for (U32 copy = 0; copy < lowSpeedDivider; ++copy) {
            data[--target] = value;
        }
    }
    // The walk ends at 0 only when the length is a whole multiple of the divider, which OnWrite
    // ensures by trimming it.
    if (target != 0) {
        TERVAN_ASSERT_FAIL("data expand algorithm failed.");
    }
}

} // namespace

VantixDevice::VantixDevice(std::shared_ptr<UsbDevice> usbDevice) : VantixAnalyzerDevice(std::move(usbDevice)) {
    // All four endpoints must be present, the write one included. They are filed first because the
    // command object built below is given two of them.
    const U32 filed = FileEndpoints(&mWriteEndpoint);
    if (filed != kEndpointCount) {
        throw RecoverableException("Incorrect endpoint count " + std::to_string(filed));
    }
    mFx2Features = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    mDeviceId = DeviceId(mFx2Features->GetIdFromDevice(true), DeviceType::Vantix);
}

VantixDevice::VantixDevice(DeviceId fakeDeviceId) : VantixAnalyzerDevice(fakeDeviceId) {}

VantixDevice::~VantixDevice() {
    if (mFakeDevice) {
        StopFakeThread();
    } else {
        // The stream's callbacks point at this object: it ends only after the stream thread has.
        mUsbDevice->StopStream();
        mUsbDevice->JoinStreamThreads();
    }
}

U32 VantixDevice::GetInterfaceSpeed() {
    return mFakeDevice ? kSimulatedInterfaceSpeed : mUsbDevice->GetUsbSpeed();
}

DeviceSettings VantixDevice::GetDeviceSettings() {
    DeviceSettings settings(DeviceType::Vantix, mDeviceId, mFakeDevice);
    for (int channel = 0; channel < 8; ++channel) {
        settings.AddChannel(ChannelKind::Digital, ChannelCapability::AlwaysEnabled, ChannelCapability::NotPresent, 0.0f,
                            0.0f);
    }
    settings.SetUsbSpeed(GetInterfaceSpeed());
    // Each of these rates passes StartSampling: those from 200 kHz up divide the 48 MHz clock, and
    // the three below have a case in LowSpeedDividerFor. A new rate must meet one of these
    // conditions, or StartSampling throws.
    settings.SetDigitalSampleRates({24'000'000, 16'000'000, 12'000'000, 8'000'000, 4'000'000, 2'000'000, 1'000'000,
                                    500'000, 250'000, 200'000, 100'000, 50'000, 25'000});
    return settings;
}

// Scales the transfer with the byte rate, in whole granules. At 24,000,000 bytes per second the
// product is 125.04, cut to 125, so 512,000 bytes; at 200,000 it is 1.04, so one granule of 4,096.
// Rates much above 24 MB/s exceed the largest multiplier and fail the assertion.
U32 VantixDevice::ComputeTransferSize(U32 bitRate) {
    const U32 bytesPerSecond = bitRate >> 3;
    if (bytesPerSecond < kSlowestHardwareRateHz) {
        return kTransferGranule;
    }
    const U32 multiplier =
        static_cast<U32>(static_cast<double>(bytesPerSecond) / 1'000'000.0 * kTransferMultiplierPerMegabyte);
    if (multiplier < 1 || multiplier > kLargestMultiplier) {
        TERVAN_ASSERT_FAIL("Invalid multiplier: " + std::to_string(multiplier));
    }
    return multiplier * kTransferGranule;
}

void VantixDevice::StartSampling(DeviceSettings& settings) {
    const U32 rate = settings.GetSampleRateOption().DigitalSampleRateHz();
    U32 bitsPerSample = 8;
    if (rate >= kSlowestHardwareRateHz) {
        // A rate above the clock fails here too, as the remainder is then the whole clock.
        if (kClockHz % rate != 0) {
            throw DeviceSettingsException("invalid sample rate");
        }
        mLowSpeedDivider = 1;
        // The quotient is at most 240 for rates from 200 kHz up, so the divider fits a byte: 24
        // MHz gives 1, 250 kHz gives 191.
        mSampleRateDivider = static_cast<U8>(kClockHz / rate - 1);
    } else {
        const U32 lowSpeedDivider = LowSpeedDividerFor(rate);
        // A rate of 0 also ends here, so no division by it takes place.
        if (lowSpeedDivider == 0) {
            throw DeviceSettingsException("invalid sample rate");
        }
        mLowSpeedDivider = lowSpeedDivider;
        mSampleRateDivider = kSlowestHardwareDivider;
        // The transfer size follows what the hardware sends, not what is kept: 25 kHz at 64 bits
        // is 200,000 bytes per second, the same as a 200 kHz capture.
        bitsPerSample = 8 * lowSpeedDivider;
    }
    mTransferSize = ComputeTransferSize(rate * bitsPerSample);

    if (mFakeDevice) {
        // The old thread must end before the flags are cleared and before mFakeThread is assigned;
        // assigning to a joinable std::thread calls std::terminate.
        StopFakeThread();
        ClearStopFlags();
        mFakeThread = std::thread(&VantixDevice::FakeReadThread, this);
        return;
    }

    // The stream's callables take copies, so a running stream keeps its own values when a later
    // StartSampling changes the members.
    const U32 lowSpeedDivider = mLowSpeedDivider;
    const U32 transferSize = mTransferSize;
    const U8 divider = mSampleRateDivider;
    mUsbDevice->StartStream(
        mDataInEndpoint, transferSize,
        [this, lowSpeedDivider, transferSize](U8* buffer, U32 length, VantixExceptionType code) {
            OnRead(buffer, length, code, lowSpeedDivider, transferSize);
        },
        [this, divider] {
            SendCommand({kStartCommand, divider});
        },
        [this] { SendCommand({kStopCommand}); });
}

void VantixDevice::OnRead(U8* buffer, U32 length, VantixExceptionType code, U32 lowSpeedDivider, U32 transferSize) {
    if (code == VantixExceptionType::NoError) {
        // The configured transfer size decides the walk; a shorter transfer is walked only as far as it goes.
        ContractReadData(buffer, std::min(length, transferSize), lowSpeedDivider);
        // The receiver gets the kept bytes only: 4,096 captured at a divider of 8 are passed on as
        // 512.
        length /= lowSpeedDivider;
    }
    ForwardStreamBuffer(buffer, length, code);
}

void VantixDevice::Stop() {
    if (mFakeDevice) {
        StopFakeThread();
    } else {
        mUsbDevice->StopStream();
    }
}

// A simulated capture needs no wait here, because Stop has already joined its thread.
void VantixDevice::JoinStreamThreads() {
    if (!mFakeDevice) {
        mUsbDevice->JoinStreamThreads();
    }
}

// Does nothing when no thread is running, so it can be called repeatedly. It must not be called
// from the error callback of a simulated capture, which runs on the thread being joined.
void VantixDevice::StopFakeThread() {
    if (mFakeThread.joinable()) {
        mStopFakeThread.store(true);
        mFakeThread.join();
    }
}

void VantixDevice::FakeReadThread() {
    const Tervan::AlternateSignalStack signalStack;
    // The 8-channel model has no simulation: the capture ends at once, reported as a capture that could not be set up.
    TERVAN_LOG("Can no longer simulate Vantix16 data");
    // Runs the error callback on the worker thread, possibly before StartSampling has returned.
    ReportError(VantixExceptionType::DeviceSetupFailure);
}

// Streams out at the rate chosen by the last StartSampling, with the same divider and transfer
// size as a capture.
void VantixDevice::WriteStart() {
    if (mFakeDevice) {
        throw RecoverableException("Streaming write is not supported with fake devices");
    }
    const U32 lowSpeedDivider = mLowSpeedDivider;
    const U32 transferSize = mTransferSize;
    const U8 divider = mSampleRateDivider;
    mUsbDevice->StartStream(
        mWriteEndpoint, transferSize,
        [this, lowSpeedDivider, transferSize](U8* buffer, U32 length, VantixExceptionType code) {
            OnWrite(buffer, length, code, lowSpeedDivider, transferSize);
        },
        [this, divider] {
            SendCommand({kStartWriteCommand, divider});
        },
        [this] { SendCommand({kStopCommand}); });
}

void VantixDevice::OnWrite(U8* buffer, U32 length, VantixExceptionType code, U32 lowSpeedDivider, U32 transferSize) {
    if (code != VantixExceptionType::NoError) {
        // The receiver sees one code for any failed write transfer, whatever the transport
        // reported.
        ReportError(VantixExceptionType::OtherUsbError);
        return;
    }
    if (!mOnWriteData) {
        TERVAN_ASSERT_FAIL("mOnWriteData is required.");
    }
    // Transfers are whole multiples of 4 KiB, so of N; a shorter one is filled only in whole groups of N.
    U32 usable = std::min(length, transferSize);
    usable -= usable % lowSpeedDivider;
    // The supplier fills only the front of the buffer, which is then widened in place: at a
    // divider of 8, a 4,096-byte transfer asks for 512 bytes and sends each one eight times.
    mOnWriteData(mDeviceId, buffer, usable / lowSpeedDivider);
    ExpandWriteData(buffer, usable, lowSpeedDivider);
}

// Must be set before WriteStart, since OnWrite asserts that a supplier exists.
void VantixDevice::SetWriteDataCallback(WriteDataFunction supplier) {
    mOnWriteData = std::move(supplier);
}

void VantixDevice::SendCommand4(U8 value) {
    if (!mFakeDevice) {
        SendCommand({kSettingCommand, value});
    }
}

U8 VantixDevice::QueryCommand5() {
    if (mFakeDevice) {
        return 1;
    }
    // Held across both the write and the read, so that another command taking this lock cannot
    // come between the query and its answer.
    const auto commandLock = mUsbDevice->LockCommandChannel();
    const U8 command = kQueryCommand;
    mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, nullptr);
    U8 answer = 0;
    mUsbDevice->Read(mCommandInEndpoint, &answer, 1, nullptr);
    return answer;
}

// Tells whether the first 256 bytes are one 16-byte block repeated, read in four pieces of 64.
// Byte 37, for example, must equal byte 5.
bool VantixDevice::HasRepeatingEeprom() {
    if (mFakeDevice) {
        return true;
    }
    std::array<U8, 256> contents{};
    for (U16 address = 0; address < contents.size(); address += 64) {
        mFx2Features->ReadEeprom(address, contents.data() + address, 64);
    }
    for (size_t i = 16; i < contents.size(); ++i) {
        if (contents[i] != contents[i % 16]) {
            return false;
        }
    }
    return true;
}
