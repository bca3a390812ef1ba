/*
 * Sets up the professional boards with 8 or 16 channels, runs their captures and powers their
 * analog side down again. The connected constructor identifies the board, refuses revisions above
 * 1, loads the matching image, configures the ADC and leaves the front end off. StartSampling then
 * powers the front end, writes the parameters and sends an acknowledged start command; the control
 * register is set to 1 later, by OnReadSpooled, once transfers are queued. StopCallback clears
 * that register, sends the stop command and removes the power. mOverrideUsb2PowerLimit is fixed at
 * construction and goes into each power change and the channel capabilities.
 */
#include "vantix_interface/models/VantixProfessionalDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/Fx3DeviceFeatures.h"
#include "vantix_interface/features/ProFpgaDeviceFeatures.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr U8 kStartCommand = 0x01;
constexpr U8 kStopCommand = 0x02;
constexpr U8 kAssertTestCommand = 0x8A;
constexpr U8 kInfoStringCommand = 0x8B;

constexpr U8 kControlRegister = 0;
constexpr U8 kLedRedRegister = 15;
constexpr U8 kLedGreenRegister = 16;
constexpr U8 kLedBlueRegister = 17;
constexpr U8 kThresholdRegister = 18;
constexpr U8 kBitslipClearRegister = 25;
constexpr U8 kScratchRegister = 127;
constexpr U8 kScratchPattern = 0xAA;
constexpr U8 kControlReady = 0x40;
constexpr U8 kDefaultThreshold = 4;

// Success is 7 and not 0, so a reply buffer still holding its initial zeros counts as a failure.
constexpr capture_err_t kCaptureSuccess = 7;
constexpr U32 kDigitalClockHz = 500'000'000;
constexpr U32 kAnalogClockHz = 50'000'000;
constexpr U32 kSuperSpeed = 2;
// Channels from this index up are disabled on a link below super speed without the override. It
// also serves as the channel count of the smaller model.
constexpr U32 kFullPowerChannels = 8;
constexpr U32 kSixteenChannels = 16;
constexpr U32 kWordBits = 32;
constexpr U32 kTemperatureReplyLength = 1;
constexpr U32 kInfoStringLength = 128;
constexpr U32 kLatestSupportedRevision = 1;
constexpr U32 kHighestVoltageLevel = 2;

// PLACEHOLDER: the maker's web address for software updates.
constexpr const char* kUpdateWebAddress = "https://example.com/velocore/update";

const std::array<const char*, 3> kThresholdDescriptions{"1.2 Volts", "1.8 Volts", "3.3+ Volts"};

const std::vector<U32>& DigitalRates() {
    // Each rate divides the 500 MHz clock by a whole number: 1 for the fastest, 40 for 12.5 MHz,
    // 500 for 1 MHz.
    static const std::vector<U32> rates{500'000'000, 250'000'000, 125'000'000, 100'000'000, 50'000'000,
                                        25'000'000,  20'000'000,  12'500'000,  10'000'000,  6'250'000,
                                        5'000'000,   4'000'000,   2'500'000,   2'000'000,   1'000'000};
    return rates;
}

// (ADC rate, delivered rate): the last five run the ADC at 3.125 MHz and leave the reduction to the host.
const std::vector<std::pair<U32, U32>>& AnalogRatePairs() {
    // The quotient of a pair is the host's reduction: 3'125'000 / 125'000 gives 25 ADC samples for
    // each delivered one, and 3'125'000 / 10 gives 312'500.
    static const std::vector<std::pair<U32, U32>> pairs{
        {50'000'000, 50'000'000}, {12'500'000, 12'500'000}, {6'250'000, 6'250'000}, {3'125'000, 3'125'000},
        {1'562'500, 1'562'500},   {781'250, 781'250},       {3'125'000, 125'000},   {3'125'000, 5'000},
        {3'125'000, 1'000},       {3'125'000, 100},         {3'125'000, 10}};
    return pairs;
}

// A text the device sent, made fit for a diagnostic line.
std::string Printable(std::string text) {
    // Bytes of 0x80 and above are replaced whether char is signed or not: they are negative and
    // fail the first test, or exceed 0x7E and fail the second. A line feed, 0x0A, also becomes
    // '?'.
    std::replace_if(text.begin(), text.end(), [](char c) { return c < 0x20 || c > 0x7E; }, '?');
    return text;
}

FpgaBitstreamImage ProfessionalBitstream(U32 channelCount, U8 revision) {
    // Every count other than 16 gets the 8-channel image, which is why the constructor checks the
    // count first.
    return channelCount == kSixteenChannels ? Professional16Bitstream(revision) : Professional8Bitstream(revision);
}

} // namespace

VantixProfessionalDevice::VantixProfessionalDevice(std::shared_ptr<UsbDevice> usbDevice,
                                                   U32 channelCount,
                                                   ProgressCallback progress,
                                                   bool overrideUsb2PowerLimit)
    : Vantix2FpgaDevice(std::move(usbDevice), kDigitalClockHz, kAnalogClockHz, channelCount),
      mOverrideUsb2PowerLimit(overrideUsb2PowerLimit) {
    if (channelCount != kFullPowerChannels && channelCount != kSixteenChannels) {
        TERVAN_ASSERT_FAIL("");
    }
    mProgressCallback = std::move(progress);
    FileCommandAndStreamEndpoints();
    // The feature objects take the command endpoints, so these must be filed before. The info
    // string, id and revision below all travel over the same pair.
    mFx2Features = std::make_unique<Fx3DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    mFpgaFeatures = std::make_unique<ProFpgaDeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    TERVAN_LOG(mUsbDevice->GetUsbSpeed() == kSuperSpeed ? "SUPER SPEED" : "regular speed.");
    TERVAN_LOG(Printable(GetDeviceInfoString()));
    mDeviceId = DeviceId(mFx2Features->GetIdFromDevice(false),
                         channelCount == kSixteenChannels ? DeviceType::VantixPro16 : DeviceType::VantixPro8);

    U8 revision = 0;
    mBoardRevisionFound = ReadBoardRevision(revision);
    mBoardRevision = revision;
    if (mBoardRevisionFound) {
        TERVAN_LOG("Vantix Pro PCB revision: " + std::to_string(mBoardRevision));
    } else {
        TERVAN_LOG("Vantix Pro PCB revision not set. Identified as 0.");
    }
    // Checked before an image is chosen, so a revision of 2 or more never gets a bitstream. The
    // user message is optional, but the exception follows with or without it.
    if (mBoardRevision > kLatestSupportedRevision) {
        TERVAN_LOG("newer revision detected than supported. detected revision: " + std::to_string(mBoardRevision) +
                   ". latest supported revision: " + std::to_string(kLatestSupportedRevision));
        // Fetched once into a local, so the test for an empty callback and the call use the same
        // function.
        if (const auto message = gDeviceMessageCallback.Get()) {
            message(std::string("This software needs to be updated to work with the attached device.\n") +
                    "Please update your software at " + kUpdateWebAddress + ".");
        }
        throw RecoverableException("device revision is not supported.");
    }

    const FpgaBitstreamImage image = ProfessionalBitstream(channelCount, mBoardRevision);
    mFpgaFeatures->DownloadBitstream(image.mData, image.mLength, mProgressCallback, 0.0);
    mFpgaFeatures->WriteRegister(kScratchRegister, kScratchPattern);
    // The pattern read back shows that the loaded image answers register access. The ADC set-up
    // below goes through the FPGA and must not start without it.
    if (mFpgaFeatures->ReadRegister(kScratchRegister) != kScratchPattern) {
        throw RecoverableException("Vantix Professional Bitstream failed to download.");
    }

    // The revision is 0 or 1 here, and each has its own ADC settings type and initialisation.
    if (mBoardRevision == 0) {
        AdcSettings settings;
        settings.SetDefault(mDeviceId.GetType());
        InitAdc(settings);
    } else {
        Ad9637Settings settings;
        settings.SetDefault();
        InitAd9637(settings);
    }
    // Leaves the front end off between captures; StartSampling turns it on and StopCallback
    // returns to this state.
    SetAnalogEnabled(false, mOverrideUsb2PowerLimit);
    // Revision 1 has its ADC enabled just for the control register sequence and disabled again
    // after the threshold is written. Revision 0 resets the clock managers instead.
    if (mBoardRevision == 1) {
        SetAd9637Enabled(true);
    } else {
        ResetDcms();
    }
    mFpgaFeatures->WriteRegister(kControlRegister, 0);
    mFpgaFeatures->WriteRegister(kControlRegister, kControlReady);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The default of 4 is the byte that SetVoltageLevel(2) writes, 1 << 2.
    mFpgaFeatures->WriteRegister(kThresholdRegister, kDefaultThreshold);
    if (mBoardRevision == 1) {
        SetAd9637Enabled(false);
    }
    // Read for its effect, with the value dropped: bitslip flags raised during set-up are cleared
    // before the first capture.
    mFpgaFeatures->ReadRegister(kBitslipClearRegister);

    std::array<char, 64> temperature{};
    // snprintf cuts the text to 63 characters and a terminator, so even an absurd reading cannot
    // overrun the buffer.
    std::snprintf(temperature.data(), temperature.size(), "%f", GetTemperatureC());
    TERVAN_LOG("temp: " + std::string(temperature.data()) + " C");
}

VantixProfessionalDevice::VantixProfessionalDevice(DeviceId fakeDeviceId,
                                                   U32 channelCount,
                                                   bool overrideUsb2PowerLimit)
    : Vantix2FpgaDevice(fakeDeviceId, kDigitalClockHz, kAnalogClockHz, channelCount),
      mOverrideUsb2PowerLimit(overrideUsb2PowerLimit) {}

VantixProfessionalDevice::~VantixProfessionalDevice() {
    // The stream's callbacks hold this and use members of this class, so the capture must end
    // before they go. The derived destructors have already called EndCapture by then, so it must
    // bear being called again.
    EndCapture();
}

U32 VantixProfessionalDevice::GetInterfaceSpeed() {
    // A simulated unit reports super speed, which gives it full power in GetDeviceSettings.
    return mFakeDevice ? kSuperSpeed : mUsbDevice->GetUsbSpeed();
}

void VantixProfessionalDevice::SetRgbLed(U8 red, U8 green, U8 blue) {
    if (mFakeDevice) {
        return;
    }
    if (!IsDeviceResponsive()) {
        throw RecoverableException("Device unresponsive");
    }
    // All three colours go out in one call, and a failure here is passed on to the caller.
    mFpgaFeatures->WriteRegisters({{kLedRedRegister, red}, {kLedGreenRegister, green}, {kLedBlueRegister, blue}});
}

DeviceSettings VantixProfessionalDevice::GetDeviceSettings() {
    const DeviceType model = mChannelCount == kSixteenChannels ? DeviceType::VantixPro16 : DeviceType::VantixPro8;
    DeviceSettings settings(model, mDeviceId, mFakeDevice);
    // A 16-channel board on a slower link without the override keeps channels 0 to 7 toggleable
    // and reports 8 to 15 as HardwareDisabled. With super speed or the override, all 16 are
    // toggleable.
    const bool fullPower = GetInterfaceSpeed() == kSuperSpeed || mOverrideUsb2PowerLimit;
    for (U32 channel = 0; channel < mChannelCount; ++channel) {
        const ChannelCapability capability = fullPower || channel < kFullPowerChannels
                                                 ? ChannelCapability::Toggleable
                                                 : ChannelCapability::HardwareDisabled;
        settings.AddChannel(ChannelKind::DigitalAndAnalog, capability, capability, -10.0f, 10.0f);
    }
    settings.SetUsbSpeed(GetInterfaceSpeed());
    for (const char* description : kThresholdDescriptions) {
        settings.AddThresholdOption(description);
    }
    settings.SetThresholdOption(kThresholdDescriptions[0]);
    AddSampleRates(settings, DigitalRates(), AnalogRatePairs());
    return settings;
}

void VantixProfessionalDevice::StartSampling(DeviceSettings& settings) {
    mTransferSize = ComputeIdealTransferSize(settings.GetCaptureBitRate());
    // A board that fails its set-up is put back to rest with its front end powered down.
    StartModelCapture(
        settings, kWordBits, mTransferSize,
        "failed to write capture parameters. Note that the read thread has not started.",
        [this, &settings] {
            // The front end is powered first, then the parameters are written, and the start
            // command comes last, so the device starts with its configuration complete.
            SetAnalogEnabled(true, mOverrideUsb2PowerLimit);
            SetCaptureParameters(settings);
            // SendStartCommand reports a refusal by its return value; the throw turns it into a
            // set-up failure that StartModelCapture can handle.
            if (SendStartCommand() != kCaptureSuccess) {
                throw RecoverableException("Start command failed to execuite on device");
            }
        },
        [this] { OnReadSpooled(); }, [this] { StopCallback(); });
}

void VantixProfessionalDevice::ForwardStreamData(U8* data, U32 length, VantixExceptionType code) {
    ForwardStreamBuffer(data, length, code);
}

double VantixProfessionalDevice::GetTemperatureC() {
    return QueryTemperatureC(kTemperatureReplyLength);
}

void VantixProfessionalDevice::SetVoltageLevel(U32 level) {
    if (level > kHighestVoltageLevel) {
        TERVAN_ASSERT_FAIL("invalid voltage level");
    }
    // Levels 0, 1 and 2 become a byte with a single bit set: 1, 2 and 4.
    mFpgaFeatures->WriteRegister(kThresholdRegister, static_cast<U8>(1u << level));
}

capture_err_t VantixProfessionalDevice::SendStreamCommand(U8 command,
                                                          const char* label,
                                                          const char* replyLabel,
                                                          const char* errorText) {
    std::array<U8, 2> reply{};
    {
        // Held over the write and the read, so no other holder of the lock can slip a command in
        // between and take this reply. The inner scope releases it before the logging.
        const auto commandLock = mUsbDevice->LockCommandChannel();
        mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, label);
        mUsbDevice->Read(mCommandInEndpoint, reply.data(), static_cast<U32>(reply.size()), replyLabel);
    }
    const capture_err_t status = reply[0];
    // A reply of 7, 0 passes silently. A reply of 7, 3 is logged but still returns 7, so callers
    // that compare the status take it as success.
    if (status != kCaptureSuccess || reply[1] != 0) {
        TERVAN_LOG(std::string(errorText) + std::to_string(status) + " CY Error: " + std::to_string(reply[1]));
    }
    return status;
}

capture_err_t VantixProfessionalDevice::SendStartCommand() {
    return SendStreamCommand(kStartCommand, "COMMAND_START_READ", "COMMAND_START_READ reply",
                             "Start command error. Error: ");
}

capture_err_t VantixProfessionalDevice::SendStopCommand() {
    return SendStreamCommand(kStopCommand, "COMMAND_STOP_STREAM", "COMMAND_STOP_STREAM reply",
                             "Stop command error. Error: ");
}

void VantixProfessionalDevice::OnReadSpooled() {
    // The last step of a start: the device accepted its start command during set-up, and the FPGA
    // begins to deliver now that transfers are waiting.
    mFpgaFeatures->WriteRegister(kControlRegister, 1, "OnReadSpooled");
}

void VantixProfessionalDevice::StopCallback() {
    // The FPGA source stops first, so that no new data arrives while the device stops its stream
    // and the front end loses power.
    mFpgaFeatures->WriteRegister(kControlRegister, 0, "stop data source");
    // The status is ignored because a refusal has already been logged and the power-down must go
    // on regardless.
    SendStopCommand();
    SetAnalogEnabled(false, mOverrideUsb2PowerLimit);
    const FpgaStatus status = ReadAndLogFpgaStatus();
    bool bitslip = false;
    if (status.mAdc1Bitslip) {
        TERVAN_LOG("bitslip 1 error");
        bitslip = true;
    }
    // The second flag counts on the 16-channel model alone; the 8-channel one ignores it.
    if (mChannelCount == kSixteenChannels && status.mAdc2Bitslip) {
        TERVAN_LOG("bitslip 2 error");
        bitslip = true;
    }
    if (bitslip) {
        TERVAN_LOG("resetting bitslip after error");
        // One read serves both flags, so it is done once after they have been collected.
        mFpgaFeatures->ReadRegister(kBitslipClearRegister);
    }
}

std::string VantixProfessionalDevice::GetDeviceInfoString() {
    std::array<U8, kInfoStringLength> reply{};
    {
        const U8 command = kInfoStringCommand;
        const auto commandLock = mUsbDevice->LockCommandChannel();
        mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, nullptr);
        mUsbDevice->Read(mCommandInEndpoint, reply.data(), kInfoStringLength, nullptr);
    }
    // The text ends at the first zero byte. If none of the 128 bytes is zero, find returns the end
    // and all 128 are kept, so no terminator is required from the device.
    const auto end = std::find(reply.begin(), reply.end(), U8{0});
    return std::string(reply.begin(), end);
}

void VantixProfessionalDevice::SendAssertTestCommand() {
    SendCommand({kAssertTestCommand}, "CMD_ASSERT_TEST");
}
