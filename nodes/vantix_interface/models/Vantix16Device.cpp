/*
 * Drives a 16-channel digital board: construction identifies it, loads the FPGA bitstream for the
 * chosen input voltage and starts the LED fade, and StartSampling then programs the capture
 * registers and opens the USB stream. mHighVoltageMode links the parts, as it selects both the
 * bitstream and the threshold reported in the settings, so it has to be set before LoadBitstream
 * runs. A fake device shares the interface but has no USB traffic, and its capture thread only
 * reports an error. On a real device stopping and joining are separate steps, and the destructor
 * performs both because the stream callbacks use this object.
 */
#include "vantix_interface/models/Vantix16Device.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/FpgaDeviceFeatures.h"
#include "vantix_interface/features/Fx2DeviceFeatures.h"
#include "vantix_interface/settings/DeviceSettingsException.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

constexpr U8 kStartCommand = 0x01;
constexpr U8 kStopCommand = 0x02;
constexpr U8 kLedDataCommand = 0x7A;
constexpr U8 kLedSetupCommand = 0x7B;

constexpr U8 kChannelMaskLowRegister = 1;
constexpr U8 kClockSelectRegister = 4;
constexpr U8 kLedBrightnessRegister = 5;
constexpr U8 kChannelMaskHighRegister = 6;
constexpr U8 kDividerRegister = 11;
constexpr U8 kCaptureControlRegister = 15;

// Capture control: idle around the configuration, latched between, running, stopped.
constexpr U8 kControlIdle = 0x04;
constexpr U8 kControlConfigure = 0x0C;
constexpr U8 kControlRun = 0x24;
constexpr U8 kControlStopped = 0x00;

constexpr U8 kClockSelect100MHz = 0;
constexpr U8 kClockSelect160MHz = 4;

constexpr U32 kEndpointCount = 3;
constexpr U32 kChannelCount = 16;
constexpr U32 kSimulatedInterfaceSpeed = 1;
// Holds only until the first StartSampling, which works out the size from the bit rate.
constexpr U32 kInitialTransferSize = 512;
constexpr U32 kTransferGranule = 4'096;
// 1/240 of the bit rate in whole granules: 240 x 4,096.
constexpr U32 kTransferSizeDivisor = 983'040;

constexpr U32 kLedDataLength = 64;
constexpr U32 kLedHalf = 32;

constexpr std::array<U8, kLedDataLength> kFadeTable{
    0,   1,   2,   6,   10,  15,  22,  29,  38,  47,  57,  68,  79,  91,  103, 116, 128, 141, 153, 165, 177, 189,
    199, 209, 218, 227, 234, 241, 246, 250, 253, 255, 255, 254, 252, 249, 245, 239, 232, 225, 216, 207, 197, 186,
    174, 162, 150, 138, 125, 113, 100, 88,  76,  65,  54,  45,  35,  27,  20,  14,  9,   5,   2,   0};

} // namespace

// The order matters: the endpoints are filed before the feature objects take them, the device id
// is read before the voltage query receives it, and the mode is known before the bitstream is
// picked. An exception from the bitstream load reaches the creator, whereas a recoverable LED
// failure is only logged by FadeLed.
Vantix16Device::Vantix16Device(std::shared_ptr<UsbDevice> usbDevice, ProgressCallback progress)
    : VantixAnalyzerDevice(std::move(usbDevice)), mTransferSize(kInitialTransferSize) {
    mProgressCallback = std::move(progress);
    const U32 filed = FileEndpoints(nullptr);
    if (filed != kEndpointCount) {
        throw RecoverableException("Incorrect endpoint count " + std::to_string(filed));
    }
    mFx2Features = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    mFpgaFeatures = std::make_unique<FpgaDeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    mDeviceId = DeviceId(mFx2Features->GetIdFromDevice(true), DeviceType::Vantix16);
    BuildSampleRateTable();
    mHighVoltageMode = AskVoltageMode();
    LoadBitstream();
    FadeLed();
}

// Creates neither feature object, so methods that reach the FPGA or the stream must test
// mFakeDevice first.
Vantix16Device::Vantix16Device(DeviceId fakeDeviceId) : VantixAnalyzerDevice(fakeDeviceId) {
    BuildSampleRateTable();
    mHighVoltageMode = AskVoltageMode();
}

Vantix16Device::~Vantix16Device() {
    // For a fake device this also joins its thread; a std::thread destroyed while still joinable
    // would end the program.
    Stop();
    if (!mFakeDevice) {
        // The stream's callbacks point at this object: it ends only after the stream thread has.
        mUsbDevice->JoinStreamThreads();
    }
}

bool Vantix16Device::AskVoltageMode() const {
    // The application supplies this query. It receives the device id, so the answer can differ
    // from board to board, and true selects high voltage mode.
    const auto query = gVantix16VoltageModeCallback.Get();
    if (!query) {
        TERVAN_LOG("No Vantix16 voltage mode query is set; starting in low voltage mode.");
        return false;
    }
    return query(mDeviceId);
}

void Vantix16Device::BuildSampleRateTable() {
    using Rate = Vantix16SampleRateSettings;
    mSampleRateTable.clear();
    // Each rate is its clock divided by the divider value plus one: 100 MHz with 24 gives 4 MHz,
    // 160 MHz with 4 gives 32 MHz. A new entry has to keep to this, as StartSampling sends the
    // divider unchanged and nothing checks it against the key.
    mSampleRateTable.insert({
        {100'000'000, Rate(Rate::kClock100MHz, 0)},
        {50'000'000, Rate(Rate::kClock100MHz, 1)},
        {25'000'000, Rate(Rate::kClock100MHz, 3)},
        {12'500'000, Rate(Rate::kClock100MHz, 7)},
        {10'000'000, Rate(Rate::kClock100MHz, 9)},
        {5'000'000, Rate(Rate::kClock100MHz, 19)},
        {4'000'000, Rate(Rate::kClock100MHz, 24)},
        {2'000'000, Rate(Rate::kClock100MHz, 49)},
        {1'000'000, Rate(Rate::kClock100MHz, 99)},
        {500'000, Rate(Rate::kClock100MHz, 199)},
        {80'000'000, Rate(Rate::kClock160MHz, 1)},
        {40'000'000, Rate(Rate::kClock160MHz, 3)},
        {32'000'000, Rate(Rate::kClock160MHz, 4)},
        {16'000'000, Rate(Rate::kClock160MHz, 9)},
        {8'000'000, Rate(Rate::kClock160MHz, 19)},
    });
    // The offered rates are copied from the table's keys, so a rate picked from this list is one
    // StartSampling can look up.
    mSampleRateList.clear();
    for (const auto& [rate, setting] : mSampleRateTable) {
        mSampleRateList.push_back(rate);
    }
}

U32 Vantix16Device::GetInterfaceSpeed() {
    // A fake device has no USB connection to ask, so it reports a fixed speed.
    return mFakeDevice ? kSimulatedInterfaceSpeed : mUsbDevice->GetUsbSpeed();
}

DeviceSettings Vantix16Device::GetDeviceSettings() {
    DeviceSettings settings(DeviceType::Vantix16, mDeviceId, mFakeDevice);
    for (U32 channel = 0; channel < kChannelCount; ++channel) {
        settings.AddChannel(ChannelKind::Digital, ChannelCapability::Toggleable, ChannelCapability::NotPresent, 0.0f,
                            0.0f);
    }
    settings.AddThresholdOption("1.8V to 3.6V");
    settings.AddThresholdOption("3.6V to 5.0V");
    // The selected option follows the mode the bitstream was chosen by, and its text must stay
    // identical to one of the two options added above.
    settings.SetThresholdOption(mHighVoltageMode ? "3.6V to 5.0V" : "1.8V to 3.6V");
    settings.SetUsbSpeed(GetInterfaceSpeed());
    settings.SetDigitalSampleRates(mSampleRateList);
    return settings;
}

void Vantix16Device::StartSampling(DeviceSettings& settings) {
    const U32 rate = settings.GetSampleRateOption().DigitalSampleRateHz();
    // The low 32 bits of the bit rate, as the firmware's transfer sizes were worked out; not capped.
    const U32 bitRate = static_cast<U32>(settings.GetCaptureBitRate());
    // Rounds down to whole granules: 100,000,000 bits per second give 101 blocks, or 413,696
    // bytes. Below 983,040 bits per second the quotient is 0, and one granule is used so that the
    // transfer is not empty.
    const U32 blocks = bitRate / kTransferSizeDivisor;
    const U32 transferSize = blocks == 0 ? kTransferGranule : blocks * kTransferGranule;

    if (mFakeDevice) {
        mTransferSize = transferSize;
        mFakeSampleRate = rate;
        // The previous thread has to be joined before the channel data it may read is rewritten,
        // and before mFakeThread is assigned again: assigning to a joinable std::thread ends the
        // program.
        StopFakeThread();
        mFakeDigitalChannels.clear();
        for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
            if (settings.ChannelConfigByIndex(channel).IsDigitalEnabled()) {
                mFakeDigitalChannels.emplace_back(channel, rate);
            }
        }
        mFakeChannelCount = settings.EnabledDigitalChannelCount();
        // Cleared after the old thread is gone and before the new one starts, so that a past stop
        // request does not carry over.
        ClearStopFlags();
        mFakeThread = std::thread(&Vantix16Device::FakeReadThread, this);
        return;
    }

    // A refused request changes nothing on the device.
    const auto entry = mSampleRateTable.find(rate);
    if (entry == mSampleRateTable.end()) {
        throw DeviceSettingsException("Invalid sample rate set " + std::to_string(rate));
    }
    const Vantix16SampleRateSettings& rateSettings = entry->second;
    // The table stores the source clock in Hz, while the register takes a select code; a clock
    // other than these two is a programming error in the table.
    U8 clockSelect = kClockSelect100MHz;
    if (rateSettings.mOriginalSampleRateHz == Vantix16SampleRateSettings::kClock160MHz) {
        clockSelect = kClockSelect160MHz;
    } else if (rateSettings.mOriginalSampleRateHz != Vantix16SampleRateSettings::kClock100MHz) {
        TERVAN_ASSERT_FAIL("Invlaid settings.mOriginalSampleRateHz " +
                           std::to_string(rateSettings.mOriginalSampleRateHz));
    }
    U32 mask = 0;
    // The second bound keeps the mask within the 16 bits that the two mask registers hold.
    // Channels 0 and 9 give 0x0201, sent as 0x01 low and 0x02 high.
    for (U32 channel = 0; channel < settings.ChannelCount() && channel < kChannelCount; ++channel) {
        if (settings.ChannelConfigByIndex(channel).IsDigitalEnabled()) {
            mask |= 1u << channel;
        }
    }

    // Stored only once the rate has been found, so a refused request keeps the former size as
    // well.
    mTransferSize = transferSize;
    // A capture still running is stopped before its clock, divider and mask change. The control
    // register then goes from 0x04 to 0x0C and back, pulsing bit 3 only after the other registers
    // hold their new values; moving the pulse earlier would latch old ones.
    SendCommand({kStopCommand});
    mFpgaFeatures->WriteRegister(kCaptureControlRegister, kControlIdle);
    mFpgaFeatures->WriteRegister(kClockSelectRegister, clockSelect);
    mFpgaFeatures->WriteRegister(kDividerRegister, rateSettings.mDivider);
    mFpgaFeatures->WriteRegister(kChannelMaskLowRegister, static_cast<U8>(mask));
    mFpgaFeatures->WriteRegister(kChannelMaskHighRegister, static_cast<U8>(mask >> 8));
    mFpgaFeatures->WriteRegister(kCaptureControlRegister, kControlConfigure);
    mFpgaFeatures->WriteRegister(kCaptureControlRegister, kControlIdle);

    // The run value is written in the start callback rather than here, so sampling begins when the
    // stream calls for it. The callbacks hold a bare pointer to this object and use its FPGA
    // features, so both must outlive the stream threads.
    mUsbDevice->StartStream(
        mDataInEndpoint, mTransferSize,
        [this](U8* buffer, U32 length, VantixExceptionType code) { ForwardStreamBuffer(buffer, length, code); },
        [this] {
            SendCommand({kStartCommand});
            mFpgaFeatures->WriteRegister(kCaptureControlRegister, kControlRun);
        },
        [this] {
            SendCommand({kStopCommand});
            mFpgaFeatures->WriteRegister(kCaptureControlRegister, kControlStopped);
            mFpgaFeatures->ReadRegister(kCaptureControlRegister);
        });
}

// For a fake device the thread has ended on return. For a real one this only passes on the stop
// request; a caller that needs the stream threads finished calls JoinStreamThreads afterwards, as
// the destructor does.
void Vantix16Device::Stop() {
    if (mFakeDevice) {
        StopFakeThread();
        return;
    }
    TERVAN_LOG("Stopping Device!");
    mUsbDevice->StopStream();
}

void Vantix16Device::JoinStreamThreads() {
    // A fake device has nothing left to wait for here, since its Stop already joins the thread.
    if (!mFakeDevice) {
        mUsbDevice->JoinStreamThreads();
    }
}

void Vantix16Device::StopFakeThread() {
    // Not joinable means never started or already joined, so a repeated call does nothing. This
    // must not run on the fake thread itself, because a thread cannot join itself.
    if (mFakeThread.joinable()) {
        mStopFakeThread.store(true);
        mFakeThread.join();
    }
}

void Vantix16Device::FakeReadThread() {
    const Tervan::AlternateSignalStack signalStack;
    // This model has no simulated stream: the capture ends at once, reported as a capture that could not be set up.
    TERVAN_LOG(mFakeChannelCount == 0 ? "num_channels==0, division by zero problem"
                                      : "Can no longer simulate Vantix16 data");
    // An empty channel selection and a normal one end in the same error; only the logged text
    // differs.
    ReportError(VantixExceptionType::DeviceSetupFailure);
}

void Vantix16Device::SetLv33(bool highVoltage) {
    // Asking for the current mode returns early, which spares a needless bitstream download.
    if (highVoltage == mHighVoltageMode) {
        return;
    }
    // Set before the load because LoadBitstream chooses the image from this field. A fake device
    // stops after this step, and the new mode still shows up in GetDeviceSettings as the selected
    // threshold.
    mHighVoltageMode = highVoltage;
    if (mFakeDevice) {
        return;
    }
    try {
        LoadBitstream();
    } catch (const RecoverableException&) {
        TERVAN_LOG("SetLv33 failed");
        return;
    }
    // The fade is set up again after the new bitstream, in the same order as in the constructor.
    FadeLed();
}

void Vantix16Device::LoadBitstream() {
    TERVAN_LOG(mHighVoltageMode ? "Vantix16 starting in high voltage mode." : "Vantix16 starting in low voltage mode.");
    const FpgaBitstreamImage image = mHighVoltageMode ? Vantix16HighVoltageBitstream() : Vantix16LowVoltageBitstream();
    // The constructor's progress callback is kept in a member so that a later voltage change
    // reports its progress through it too. Failures are not caught here: the constructor lets them
    // through and SetLv33 logs the recoverable ones.
    mFpgaFeatures->DownloadBitstream(image.mData, image.mLength, mProgressCallback, 0.0);
}

void Vantix16Device::SetupLed(bool a, bool b, double repeatFrequency) {
    // These limits keep the values below in range: at 0.05 the prescaler is 40, well within a
    // byte.
    if (repeatFrequency > 50.0 || repeatFrequency < 0.05) {
        std::array<char, 64> text{};
        std::snprintf(text.data(), text.size(), "%f", repeatFrequency);
        TERVAN_ASSERT_FAIL("Invalid repeat_frequency " + std::string(text.data()));
    }
    const U8 prescaler = static_cast<U8>(2.0 / repeatFrequency);
    // Dividing by the prescaler plus one keeps the period under 31,250, so it fits 16 bits. A
    // frequency of 10 gives prescaler 0 and period 6,250; a frequency of 1 gives 2 and 20,833. The
    // period is sent low byte first.
    const U16 period = static_cast<U16>(62'500.0 / (prescaler + 1) / repeatFrequency);
    SendCommand({kLedSetupCommand, static_cast<U8>(a), static_cast<U8>(period), static_cast<U8>(period >> 8), prescaler,
                 static_cast<U8>(b)});
}

void Vantix16Device::SetLedData(const U8* data, U32 length) {
    if (length != kLedDataLength) {
        TERVAN_ASSERT_FAIL("Led data must be 64 bytes long.");
    }
    // The table goes out as two packets of 35 bytes, each with the command, the offset (0, then
    // 32), the length and 32 data bytes. The length check above is what keeps the second copy
    // inside the caller's buffer.
    for (U32 offset = 0; offset < kLedDataLength; offset += kLedHalf) {
        std::vector<U8> packet(3 + kLedHalf);
        packet[0] = kLedDataCommand;
        packet[1] = static_cast<U8>(offset);
        packet[2] = static_cast<U8>(kLedHalf);
        std::copy_n(data + offset, kLedHalf, packet.begin() + 3);
        SendCommand(packet);
    }
}

void Vantix16Device::SetLed(U8 brightness) {
    if (mFakeDevice) {
        return;
    }
    try {
        // Clears both flags that FadeLed sets before the fixed brightness is written. The
        // frequency still has to pass SetupLed's range check, even with both flags off.
        SetupLed(false, false, 1.0);
        // A recoverable failure in either step is logged and goes no further, so the caller is not
        // told that the LED was left unchanged.
        mFpgaFeatures->WriteRegister(kLedBrightnessRegister, brightness);
    } catch (const RecoverableException&) {
        TERVAN_LOG("Failed to set Vantix16 LED constant value.");
    }
}

void Vantix16Device::FadeLed() {
    try {
        // The table is sent before the setup command that turns the flags on, so the fade does not
        // start on old data. If the upload throws a RecoverableException, the setup is skipped and
        // the device carries on without the fade.
        SetLedData(kFadeTable.data(), static_cast<U32>(kFadeTable.size()));
        SetupLed(true, true, 10.0);
    } catch (const RecoverableException&) {
        TERVAN_LOG("Failed to set Vantix16 LED fade.");
    }
}
