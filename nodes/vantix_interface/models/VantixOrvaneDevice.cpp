/*
 * Brings an eight-channel FX2 and FPGA board from connection to readiness and runs its captures.
 * The connected constructor works in a fixed order: endpoints, feature objects, id, board
 * revision, bitstream, ADC, control register; each step relies on the ones before it.
 * StartSampling gives StartModelCapture three callbacks: the first writes the capture parameters,
 * OnReadSpooled starts the data once transfers are queued, and StopCallback halts it and checks
 * for bitslip. The simulated constructor does none of the hardware work, so methods that may run
 * on a simulated unit test mFakeDevice first or leave the case to the base class.
 */
#include "vantix_interface/models/VantixOrvaneDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/FpgaDeviceFeatures.h"
#include "vantix_interface/features/Fx2DeviceFeatures.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr U8 kStartCommand = 0x01;
constexpr U8 kStopCommand = 0x02;
constexpr U8 kLedCommand = 0x7B;

constexpr U8 kControlRegister = 0;
constexpr U8 kBitslipClearRegister = 25;
constexpr U8 kScratchRegister = 127;
constexpr U8 kScratchPattern = 0xAA;
constexpr U8 kControlReady = 64;
constexpr U8 kAdcPowerDown = 0x0F;

constexpr U32 kChannelCount = 8;
constexpr U32 kDigitalClockHz = 200'000'000;
constexpr U32 kAnalogClockHz = 20'000'000;
constexpr U32 kSimulatedInterfaceSpeed = 1;
constexpr U32 kWordBits = 16;
constexpr U32 kTemperatureReplyLength = 2;
constexpr double kBitstreamProgressStart = 0.39;

const std::vector<U32>& DigitalRates() {
    // Each rate divides the 200 MHz clock by a whole number, from 2 for 100 MHz, through 5 for 40
    // MHz, to 200 for 1 MHz.
    static const std::vector<U32> rates{100'000'000, 50'000'000, 40'000'000, 25'000'000, 20'000'000, 10'000'000,
                                        8'000'000,   5'000'000,  4'000'000,  2'000'000,  1'000'000};
    return rates;
}

// (ADC rate, delivered rate): the last five run the ADC at 1.25 MHz and leave the reduction to the host.
const std::vector<std::pair<U32, U32>>& AnalogRatePairs() {
    // The quotient of a pair is the host's reduction: 1'250'000 / 125'000 keeps one sample for
    // every 10, and 1'250'000 / 10 one for every 125'000.
    static const std::vector<std::pair<U32, U32>> pairs{
        {10'000'000, 10'000'000}, {5'000'000, 5'000'000}, {2'500'000, 2'500'000}, {1'250'000, 1'250'000},
        {625'000, 625'000},       {1'250'000, 125'000},   {1'250'000, 5'000},     {1'250'000, 1'000},
        {1'250'000, 100},         {1'250'000, 10}};
    return pairs;
}

} // namespace

VantixOrvaneDevice::VantixOrvaneDevice(std::shared_ptr<UsbDevice> usbDevice, ProgressCallback progress)
    : Vantix2FpgaDevice(std::move(usbDevice), kDigitalClockHz, kAnalogClockHz, kChannelCount) {
    mProgressCallback = std::move(progress);
    FileCommandAndStreamEndpoints();
    // Both feature objects take the command endpoints as they are now, so the endpoints must be
    // filed first.
    mFx2Features = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    mFpgaFeatures = std::make_unique<FpgaDeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    mDeviceId = DeviceId(mFx2Features->GetIdFromDevice(false), DeviceType::Vantix8);

    U8 revision = 0;
    mBoardRevisionFound = ReadBoardRevision(revision);
    if (mBoardRevisionFound) {
        TERVAN_LOG("Vantix 8 PCB revision: " + std::to_string(revision));
        // Revisions 0 and 1 pass. A 2 is refused here, before an image is chosen for it.
        if (revision > 1) {
            throw RecoverableException("Invalid board revision found");
        }
    } else {
        TERVAN_LOG("Vantix 8 PCB revision not set. Identified as revision 0.");
    }
    mBoardRevision = revision;

    const FpgaBitstreamImage image = OrvaneBitstream(mBoardRevision);
    mFpgaFeatures->DownloadBitstream(image.mData, image.mLength, mProgressCallback, kBitstreamProgressStart);
    mFpgaFeatures->WriteRegister(kScratchRegister, kScratchPattern);
    mFpgaFeatures->WriteRegister(kScratchRegister, kScratchPattern);
    // The pattern read back shows that the new image answers register access; a mismatch ends
    // construction before the ADC is touched.
    if (mFpgaFeatures->ReadRegister(kScratchRegister) != kScratchPattern) {
        throw RecoverableException("Vantix Orvane Bitstream failed to download.");
    }

    // The revision is 0 or 1 by now, so the else branch serves revision 1, which has its own
    // settings type and needs no ResetDcms.
    if (mBoardRevision == 0) {
        AdcSettings settings;
        settings.SetDefault(DeviceType::Vantix8);
        InitAdc(settings);
        // The revision-0 start: the ADC out of power-down, then the clock managers locked onto its clock.
        WriteAdcRegister(kAdcPowerDown, 0);
        ResetDcms();
    } else {
        Ad9637Settings settings;
        settings.SetDefault();
        InitAd9637(settings);
        SetAd9637Enabled(true);
    }

    // Read for its effect, with the value dropped: this clears bitslip flags, as StopCallback does
    // after an error.
    mFpgaFeatures->ReadRegister(kBitslipClearRegister);
    mFpgaFeatures->WriteRegister(kControlRegister, 0);
    mFpgaFeatures->WriteRegister(kControlRegister, kControlReady);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

VantixOrvaneDevice::VantixOrvaneDevice(DeviceId fakeDeviceId)
    : Vantix2FpgaDevice(fakeDeviceId, kDigitalClockHz, kAnalogClockHz, kChannelCount) {}

VantixOrvaneDevice::~VantixOrvaneDevice() {
    // The callbacks given to StartModelCapture hold this, so the capture must end before the
    // object is taken apart.
    EndCapture();
}

U32 VantixOrvaneDevice::GetInterfaceSpeed() {
    return mFakeDevice ? kSimulatedInterfaceSpeed : mUsbDevice->GetUsbSpeed();
}

void VantixOrvaneDevice::SetRgbLed(U8 red, U8 green, U8 blue) {
    if (mFakeDevice) {
        return;
    }
    // Stands outside the try, so an unresponsive device reaches the caller while a failed send is
    // just logged.
    if (!IsDeviceResponsive()) {
        throw RecoverableException("Device unresponsive");
    }
    try {
        SendCommand({kLedCommand, 0x01, 0xB8, 0xC2, 0x00, 0xFF, red, green, blue});
    } catch (const RecoverableException&) {
        TERVAN_LOG("Failed to set Orvane LED.");
    }
}

DeviceSettings VantixOrvaneDevice::GetDeviceSettings() {
    DeviceSettings settings(DeviceType::Vantix8, mDeviceId, mFakeDevice);
    for (U32 channel = 0; channel < kChannelCount; ++channel) {
        settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::Toggleable, ChannelCapability::Toggleable,
                            0.0f, 5.0f);
    }
    settings.SetUsbSpeed(GetInterfaceSpeed());
    AddSampleRates(settings, DigitalRates(), AnalogRatePairs());
    return settings;
}

void VantixOrvaneDevice::StartSampling(DeviceSettings& settings) {
    mTransferSize = ComputeIdealTransferSize(settings.GetCaptureBitRate());
    // The set-up callback holds settings by reference and is valid just as long as the caller's
    // object lives.
    StartModelCapture(
        settings, kWordBits, mTransferSize,
        "failed to write capture parameters or send the FX3 start command. Note that the read thread has not started.",
        [this, &settings] { SetCaptureParameters(settings); }, [this] { OnReadSpooled(); }, [this] { StopCallback(); });
}

void VantixOrvaneDevice::ForwardStreamData(U8* data, U32 length, VantixExceptionType code) {
    ForwardStreamBuffer(data, length, code);
}

double VantixOrvaneDevice::GetTemperatureC() {
    return QueryTemperatureC(kTemperatureReplyLength);
}

void VantixOrvaneDevice::OnReadSpooled() {
    // The device gets its start command first; writing 1 to the control register then lets the
    // FPGA deliver into transfers that are already queued.
    SendCommand({kStartCommand}, "starting stream");
    TERVAN_LOG("");
    mFpgaFeatures->WriteRegister(kControlRegister, 1);
}

void VantixOrvaneDevice::StopCallback() {
    SendCommand({kStopCommand}, "stopping stream");
    mFpgaFeatures->WriteRegister(kControlRegister, 0);
    // Read after both stop steps, so the status describes the capture that has just ended.
    const FpgaStatus status = ReadAndLogFpgaStatus();
    if (status.mAdc1Bitslip) {
        TERVAN_LOG("bitslip 1 error. resetting bitslip");
        mFpgaFeatures->ReadRegister(kBitslipClearRegister);
    }
}
