/*
 * Drives a board's ADC, analog front end and clock managers through FPGA registers, and keeps the
 * revision record in the controller EEPROM. The board revision decides which ADC path runs, and
 * both paths share the same address and data registers. A capture enters through
 * StartModelCapture, which either hands a simulated device to the worker thread or checks the
 * board, runs the model's set-up and starts the USB stream. Buffers and failures of the USB path
 * then leave through ForwardStreamData. Since the stream calls back into this object, EndCapture
 * has to stop and join it before destruction proceeds.
 */
#include "vantix_interface/models/Vantix2FpgaDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/FpgaDeviceFeatures.h"
#include "vantix_interface/features/Fx2DeviceFeatures.h"
#include "vantix_interface/models/CaptureParameterBatch.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr U8 kControlRegister = 0;
constexpr U8 kAdcAddressRegister = 3;
constexpr U8 kAdcDataLowRegister = 4;
constexpr U8 kAdcDataHighRegister = 5;
constexpr U8 kAnalogPowerRegister = 21;
constexpr U8 kAd9637AddressHighRegister = 22;
constexpr U8 kAd9637ReadSelectRegister = 24;
constexpr U8 kBitslipClearRegister = 25;
constexpr U8 kStatusRegister = 64;
constexpr U8 kAd9637ReadDataRegister = 73;
constexpr U8 kStatus2Register = 74;

constexpr U8 kAdcInitControl = 0x80;
// The first value raises bits 1 to 4 together; the following ones drop bit 1, bit 2, bit 4 and bit
// 3 in turn, so the order of the entries matters.
constexpr std::array<U8, 5> kDcmResetSequence{0x1E, 0x1C, 0x18, 0x08, 0x00};

// Revision-0 ADC registers.
constexpr U8 kAdcPowerDown = 0x0F;
constexpr U8 kAdcDrive = 0x11;
constexpr U8 kAdcTermination = 0x12;
constexpr U8 kAdcTestPatternA = 0x25;
constexpr U8 kAdcTestPatternB = 0x45;
constexpr U8 kAdcGainA = 0x2A;
constexpr U8 kAdcGainB = 0x2B;
constexpr U8 kAdcFormat = 0x46;
constexpr U8 kAdcRegister50 = 0x50;
constexpr U8 kAdcFullScale = 0x55;
constexpr U8 kAdcRegister56 = 0x56;
// Bit 8 lies above the low byte, so this value reaches the ADC through the high data register.
constexpr U16 kAdcPoweredDown = 0x100;
constexpr U32 kMaximumDigitalGain = 12;

// AD9637 registers.
constexpr U16 kAd9637PowerModes = 0x08;
constexpr U16 kAd9637TestMode = 0x0D;
constexpr U16 kAd9637OutputMode = 0x15;
constexpr U8 kAd9637Running = 0x00;
constexpr U8 kAd9637PoweredDown = 0x01;
constexpr U8 kAd9637Reset = 0x03;
// Bit 15 of the address word marks a read; after the shift by 8 it is bit 7 of the high address
// register.
constexpr U16 kAd9637ReadFlag = 0x8000;
constexpr int kAd9637ReadPolls = 6;

constexpr U32 kSuperSpeed = 2;
constexpr U8 kFullPower = 3;
constexpr U8 kReducedPower = 1;
constexpr U32 kSixteenChannels = 16;

// What the two models share: command OUT, command reply IN and stream IN endpoints, a 12-bit ADC and the temperature
// command.
constexpr U32 kModelEndpointCount = 3;
constexpr U32 kAdcBits = 12;
constexpr U8 kTemperatureCommand = 0x86;
constexpr double kSimulatedTemperatureC = 37.0;

// The board revision record in the controller EEPROM.
constexpr U16 kRevisionAddress = 32;
// Three mark bytes, the major revision, a '.' and the minor revision.
constexpr U16 kRevisionRecordLength = 6;

void Sleep(std::chrono::milliseconds duration) {
    // sleep_for resumes by itself after a signal.
    std::this_thread::sleep_for(duration);
}

bool HasRevisionMark(const std::array<U8, kRevisionRecordLength>& record) {
    return record[0] == 'R' && record[1] == 'E' && record[2] == 'V';
}

} // namespace

// The revision stays 0 after construction, so the revision-0 paths apply until a model stores the
// revision it has read.
Vantix2FpgaDevice::Vantix2FpgaDevice(std::shared_ptr<UsbDevice> usbDevice,
                                     U32 digitalClockHz,
                                     U32 analogClockHz,
                                     U32 channelCount)
    : VantixAnalyzerDevice(std::move(usbDevice)),
      mChannelCount(channelCount),
      mDigitalClockHz(digitalClockHz),
      mAnalogClockHz(analogClockHz) {}

Vantix2FpgaDevice::Vantix2FpgaDevice(DeviceId fakeDeviceId, U32 digitalClockHz, U32 analogClockHz, U32 channelCount)
    : VantixAnalyzerDevice(fakeDeviceId),
      mChannelCount(channelCount),
      mDigitalClockHz(digitalClockHz),
      mAnalogClockHz(analogClockHz) {}

Vantix2FpgaDevice::~Vantix2FpgaDevice() {
    // The derived part is already gone here, so a worker still running could no longer reach the
    // model's ForwardStreamData. After a model's EndCapture there is nothing left to stop.
    StopFakeCapture();
}

// --- Board revision ------------------------------------------------------------------------------------------------

bool Vantix2FpgaDevice::ReadBoardRevision(U8& revision) {
    std::array<U8, kRevisionRecordLength> record{};
    mFx2Features->ReadEeprom(kRevisionAddress, record.data(), kRevisionRecordLength);
    if (!HasRevisionMark(record)) {
        return false;
    }
    // The revision is a raw byte, not a digit character: revision 1 is stored as 1, not as '1'.
    // The caller gets it through the parameter; mBoardRevision is not changed.
    revision = record[3];
    return true;
}

void Vantix2FpgaDevice::SetBoardRevision(U8 major, U8 minor, bool withMinor) {
    // Major 1 and minor 2 give 'R', 'E', 'V', 1, '.', 2; without the minor only the first four
    // bytes are written.
    std::vector<U8> bytes{'R', 'E', 'V', major};
    if (withMinor) {
        bytes.push_back('.');
        bytes.push_back(minor);
    }
    mFx2Features->WriteEeprom(kRevisionAddress, bytes);
    std::array<U8, kRevisionRecordLength> record{};
    // The read-back is judged by the mark and the major byte.
    mFx2Features->ReadEeprom(kRevisionAddress, record.data(), kRevisionRecordLength);
    if (!HasRevisionMark(record)) {
        throw RecoverableException("unsuccessfully wrote board revision to EEPROM - readback failed");
    }
    if (record[3] != major) {
        throw RecoverableException("wrote incorrect revision to EEPROM. value written: " + std::to_string(record[3]) +
                                   ", value expected: " + std::to_string(major));
    }
}

// --- Revision-0 ADC ------------------------------------------------------------------------------------------------

void Vantix2FpgaDevice::WriteAdcRegister(U8 address, U16 value) {
    // The 16-bit value is split over two registers: 0x100 goes out as low byte 0x00 and high byte
    // 0x01. Address and data travel in one batch.
    mFpgaFeatures->WriteRegisters({{kAdcAddressRegister, address},
                                   {kAdcDataLowRegister, static_cast<U8>(value & 0xFF)},
                                   {kAdcDataHighRegister, static_cast<U8>(value >> 8)}});
}

void Vantix2FpgaDevice::InitAdc(const AdcSettings& settings) {
    mFpgaFeatures->WriteRegister(kControlRegister, kAdcInitControl);

    // Indexed by mTestPattern; at most one register of a pair is non-zero. Pattern 1 puts 0x40 in
    // the first register, pattern 4 puts 1 in the second, and pattern 0 clears both.
    static constexpr std::array<std::pair<U16, U16>, 6> kTestPatterns{
        {{0, 0}, {0x40, 0}, {0x20, 0}, {0x10, 0}, {0, 1}, {0, 2}}};
    if (settings.mTestPattern >= kTestPatterns.size()) {
        TERVAN_ASSERT_FAIL("");
    }
    const auto [patternA, patternB] = kTestPatterns[settings.mTestPattern];
    if (settings.mDigitalGain > kMaximumDigitalGain) {
        TERVAN_ASSERT_FAIL("digital gain out of range.");
    }
    const U16 fullScaleCode = FullScalePercentToCode(settings.mFullScalePercent);

    const U32 drive = settings.mDriveCode;
    const U32 termination = settings.mTerminationCode;
    const U32 gain = settings.mDigitalGain;
    const auto u16 = [](U32 value) { return static_cast<U16>(value & 0xFFFF); };
    // The same 4-bit code is repeated in three nibbles: drive code 3 becomes 0x333. A code above
    // 15 would spill into the neighbouring nibble.
    WriteAdcRegister(kAdcDrive, u16(drive | drive << 4 | drive << 8));
    WriteAdcRegister(kAdcTermination, u16(termination | termination << 4 | termination << 8));
    WriteAdcRegister(kAdcTestPatternA, patternA);
    WriteAdcRegister(kAdcTestPatternB, patternB);
    // Two registers of four nibbles each take the same gain; the maximum of 12 gives 0xCCCC.
    WriteAdcRegister(kAdcGainA, u16(gain | gain << 4 | gain << 8 | gain << 12));
    WriteAdcRegister(kAdcGainB, u16(gain | gain << 4 | gain << 8 | gain << 12));
    WriteAdcRegister(kAdcFormat, u16((settings.mFormatBit3 ? 8u : 0u) | (settings.mFormatBit2 ? 4u : 0u)));
    WriteAdcRegister(kAdcRegister50, u16(settings.mRegister50));
    WriteAdcRegister(kAdcFullScale, fullScaleCode);
    WriteAdcRegister(kAdcRegister56, u16(settings.mRegister56));
}

void Vantix2FpgaDevice::SetAdcFullScale(double percent) {
    // On a revision-1 board the same FPGA registers address the AD9637, so this write must not go
    // out there.
    if (IsBoardRevisionZero()) {
        WriteAdcRegister(kAdcFullScale, FullScalePercentToCode(percent));
    }
}

// --- AD9637 --------------------------------------------------------------------------------------------------------

void Vantix2FpgaDevice::WriteAd9637Register(U16 address, U16 value) {
    if (value > 0xFF) {
        TERVAN_ASSERT_FAIL("invalid ADC data, exceedes 8 bits.");
    }
    // The mask 0x1F keeps the top three address bits clear, the read flag among them, so this
    // always goes out as a write.
    mFpgaFeatures->WriteRegisters({{kAdcAddressRegister, static_cast<U8>(address & 0xFF)},
                                   {kAd9637AddressHighRegister, static_cast<U8>((address >> 8) & 0x1F)},
                                   {kAdcDataLowRegister, static_cast<U8>(value & 0xFF)},
                                   {kAdcDataHighRegister, static_cast<U8>(value >> 8)}});
}

U8 Vantix2FpgaDevice::ReadAd9637Register(U16 address, U32 adcIndex) {
    // The value is discarded. Reading this register is expected to clear the read flag, as the
    // check at the end of the method shows, so a result left from before is not taken for the new
    // one.
    mFpgaFeatures->ReadRegister(kAd9637ReadDataRegister);
    if (adcIndex > 1) {
        TERVAN_ASSERT_FAIL("");
    }
    // The select value runs against the index: ADC 0 is selected by 2 and ADC 1 by 1.
    mFpgaFeatures->WriteRegister(kAd9637ReadSelectRegister, adcIndex == 0 ? 2 : 1);
    // Reading register 0x08 sends 0x08 as the low address byte and 0x80 as the high one; the data
    // bytes are zero because a read carries none.
    mFpgaFeatures->WriteRegisters(
        {{kAdcAddressRegister, static_cast<U8>(address & 0xFF)},
         {kAd9637AddressHighRegister, static_cast<U8>(((address | kAd9637ReadFlag) >> 8) & 0xFF)},
         {kAdcDataLowRegister, 0},
         {kAdcDataHighRegister, 0}});
    bool ready = false;
    // Bit 0 of the second status register reports the result. The wait is bounded by the number of
    // polls, with no sleep between them.
    for (int poll = 0; poll < kAd9637ReadPolls && !ready; ++poll) {
        mFpgaFeatures->ReadRegister(kStatusRegister);
        ready = (mFpgaFeatures->ReadRegister(kStatus2Register) & 1) != 0;
    }
    if (!ready) {
        throw RecoverableException("failure reading value");
    }
    const U8 value = mFpgaFeatures->ReadRegister(kAd9637ReadDataRegister);
    // A flag that stays set is only logged; the value already read is still returned.
    if (ReadFpgaStatus().mReadFlag) {
        TERVAN_LOG("expected read flag to be cleared.");
    }
    return value;
}

void Vantix2FpgaDevice::InitAd9637(const Ad9637Settings& settings) {
    // The reset leaves the chip running and is given 10 ms before the first setting is written.
    ResetAd9637();
    Sleep(std::chrono::milliseconds(10));
    // Termination goes into the high nibble and drive into the low one: termination 2 and drive 1
    // give 0x21. The mask keeps the value within the 8 bits that WriteAd9637Register accepts.
    WriteAd9637Register(kAd9637OutputMode, ((settings.mOutputTermination << 4) | settings.mOutputDrive) & 0xFF);
    WriteAd9637Register(kAd9637TestMode, settings.mTestMode & 0xFF);
    WriteAd9637Register(0x21, 0xC2);
    WriteAd9637Register(0x05, 0x0F);
    WriteAd9637Register(0x04, 0x0F);
    WriteAd9637Register(0x10, 0x00);
    WriteAd9637Register(0x18, 0x04);
}

void Vantix2FpgaDevice::ResetAd9637() {
    // Both writes go to the power-mode register, so the second one ends the reset and also brings
    // a powered-down chip back to running.
    WriteAd9637Register(kAd9637PowerModes, kAd9637Reset);
    WriteAd9637Register(kAd9637PowerModes, kAd9637Running);
}

void Vantix2FpgaDevice::SetAd9637Enabled(bool enable) {
    if (mBoardRevision != 1) {
        throw RecoverableException("the AD9637 is on revision-1 boards only, not on revision " +
                                   std::to_string(mBoardRevision));
    }
    if (!enable) {
        WriteAd9637Register(kAd9637PowerModes, kAd9637PoweredDown);
        // With the ADC powered down the clock managers are not expected to lock again. A lock that
        // remains is only logged, so powering down does not fail because of it.
        ResetDcms();
        const FpgaStatus status = ReadFpgaStatus();
        if (status.mMainDcmLocked) {
            TERVAN_LOG("Main DCM locked after PD");
        }
        if (status.mSlowDcmLocked) {
            TERVAN_LOG("Slow DCM locked after PD");
        }
        return;
    }
    // The order matters: the ADC runs, is reset and gets 50 ms to settle before the clock managers
    // are reset, and only then is their lock judged.
    WriteAd9637Register(kAd9637PowerModes, kAd9637Running);
    Sleep(std::chrono::milliseconds(1));
    ResetAd9637();
    Sleep(std::chrono::milliseconds(50));
    ResetDcms();
    const FpgaStatus locks = ReadFpgaStatus();
    if (!locks.mMainDcmLocked) {
        throw RecoverableException("Main DCM didn't lock");
    }
    if (!locks.mSlowDcmLocked) {
        throw RecoverableException("Slow DCM didn't lock");
    }
    // The read is made for its effect: it clears the bitslip flags gathered while the clocks were
    // still settling. The status has to be read afresh afterwards, as the earlier copy holds the
    // old flags.
    mFpgaFeatures->ReadRegister(kBitslipClearRegister);
    const FpgaStatus alignment = ReadFpgaStatus();
    if (alignment.mAdc1Bitslip) {
        throw RecoverableException("ADC 1 bitslip detected");
    }
    // Boards with fewer channels have no second ADC, so its flag is ignored there.
    if (mChannelCount == kSixteenChannels && alignment.mAdc2Bitslip) {
        throw RecoverableException("ADC 2 bitslip detected");
    }
}

// --- Front end, clock managers, status -----------------------------------------------------------------------------

void Vantix2FpgaDevice::SetAnalogEnabled(bool enable, bool overrideUsb2PowerLimit) {
    if (enable) {
        // On a slower link the front end gets reduced power, register value 1 instead of 3, unless
        // the caller overrides the limit. The override has no effect when powering down.
        const bool fullPower = GetInterfaceSpeed() == kSuperSpeed || overrideUsb2PowerLimit;
        mFpgaFeatures->WriteRegister(kAnalogPowerRegister, fullPower ? kFullPower : kReducedPower);
    } else {
        mFpgaFeatures->WriteRegister(kAnalogPowerRegister, 0);
    }
    // The front end's power is switched before the ADC in both directions. A revision other than 0
    // or 1 gets the front-end write alone.
    if (mBoardRevision == 0) {
        WriteAdcRegister(kAdcPowerDown, enable ? 0 : kAdcPoweredDown);
    } else if (mBoardRevision == 1) {
        SetAd9637Enabled(enable);
    }
}

void Vantix2FpgaDevice::ResetDcms() {
    // Each value is a write of its own, so that the bits change one step at a time.
    for (const U8 value : kDcmResetSequence) {
        mFpgaFeatures->WriteRegister(kControlRegister, value);
    }
}

FpgaStatus Vantix2FpgaDevice::ReadFpgaStatus() {
    const U8 first = mFpgaFeatures->ReadRegister(kStatusRegister);
    const U8 second = mFpgaFeatures->ReadRegister(kStatus2Register);
    return FpgaStatus::FromRegisters(first, second);
}

// --- Capture parameters --------------------------------------------------------------------------------------------

void Vantix2FpgaDevice::SetCaptureParameters(DeviceSettings& settings) {
    const std::vector<std::pair<U8, U8>> batch =
        BuildCaptureParameterBatch(settings, mChannelCount, mDigitalClockHz, mAnalogClockHz);
    mFpgaFeatures->WriteRegisters(batch, "setting capture settings");
    std::vector<U8> registers;
    registers.reserve(batch.size());
    // The addresses keep the order of the batch, which lets the read-back be compared by position.
    // An address listed twice with different values would fail that comparison, since a register
    // holds only the last one.
    for (const auto& [address, value] : batch) {
        registers.push_back(address);
    }
    const std::vector<U8> readBack = mFpgaFeatures->ReadRegisters(registers, "reading back capture settings");
    // The sizes must match before the loop below may index both lists.
    if (readBack.size() != batch.size()) {
        throw RecoverableException("");
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        if (readBack[i] != batch[i].second) {
            throw RecoverableException("Capture parameter failed to download to device");
        }
    }
}

// --- What the two models share -------------------------------------------------------------------------------------

void Vantix2FpgaDevice::FileCommandAndStreamEndpoints() {
    const U32 filed = FileEndpoints(nullptr);
    if (filed != kModelEndpointCount) {
        throw RecoverableException("Incorrect endpoint count " + std::to_string(filed));
    }
}

void Vantix2FpgaDevice::AddSampleRates(DeviceSettings& settings,
                                       std::vector<U32> digitalRates,
                                       std::vector<std::pair<U32, U32>> analogRatePairs) const {
    // A rate has to divide its clock without remainder: with a 100 MHz clock, 25 MHz passes while
    // 30 MHz leaves 10 MHz. A rate of 0 must not be passed, as the modulo would be undefined.
    for (const U32 rate : digitalRates) {
        TERVAN_ASSERT(mDigitalClockHz % rate == 0);
    }
    // Of each pair only the ADC's own rate is checked against the clock; the delivered rate is
    // passed on as given.
    for (const auto& [physicalRate, deliveredRate] : analogRatePairs) {
        TERVAN_ASSERT(mAnalogClockHz % physicalRate == 0);
    }
    settings.SetAnalogAdvancedSampleRates(std::move(analogRatePairs), std::move(digitalRates), kAdcBits);
}

void Vantix2FpgaDevice::StartModelCapture(DeviceSettings& settings,
                                          U32 wordBits,
                                          U32 transferSize,
                                          const char* setUpFailure,
                                          const std::function<void()>& setUp,
                                          std::function<void()> spooled,
                                          std::function<void()> stopped) {
    // A simulated capture uses none of the three model functions.
    if (mFakeDevice) {
        StartFakeCapture(settings, wordBits, transferSize);
        return;
    }
    // Asking first keeps the set-up, and the clean-up after it, from being sent to a board that
    // does not answer. The failure is reported through the stream's error path, not thrown, so
    // callers learn of it as they would of a stream error.
    if (!IsDeviceResponsive()) {
        TERVAN_LOG("failed to write capture parameters. Note that the read thread has not started.");
        ForwardStreamData(nullptr, 0, VantixExceptionType::DeviceSetupFailure);
        return;
    }
    try {
        setUp();
    } catch (const std::exception&) {
        // A board whose capture is not confirmed streams nothing: it is put back to rest instead.
        TERVAN_LOG(setUpFailure);
        // Failing to put the board to rest is logged and swallowed, so that the set-up failure
        // below is still reported.
        try {
            stopped();
        } catch (const RecoverableException&) {
            TERVAN_LOG("Failed to stop the device after a failed capture set-up.");
        }
        ForwardStreamData(nullptr, 0, VantixExceptionType::DeviceSetupFailure);
        return;
    }
    // The callback holds a bare pointer to this object, which therefore has to outlive the stream.
    mUsbDevice->StartStream(
        mDataInEndpoint, transferSize,
        [this](U8* data, U32 length, VantixExceptionType code) { ForwardStreamData(data, length, code); },
        std::move(spooled), std::move(stopped));
}

void Vantix2FpgaDevice::Stop() {
    if (mFakeDevice) {
        // This interrupts and joins the worker, whereas the USB branch below only asks the stream
        // to end.
        StopFakeCapture();
        return;
    }
    TERVAN_LOG("Stopping Device!");
    mUsbDevice->StopStream();
}

void Vantix2FpgaDevice::JoinStreamThreads() {
    // A simulated capture was already joined by Stop.
    if (!mFakeDevice) {
        mUsbDevice->JoinStreamThreads();
    }
}

void Vantix2FpgaDevice::EndCapture() {
    if (mCaptureEnded) {
        return;
    }
    // Set before stopping, so that a second call, such as one from a base model's destructor,
    // returns at once.
    mCaptureEnded = true;
    Stop();
    // The stream's callbacks point at this object: it ends only after the stream thread has.
    JoinStreamThreads();
}

double Vantix2FpgaDevice::QueryTemperatureC(U32 replyLength) {
    if (mFakeDevice) {
        return kSimulatedTemperatureC;
    }
    try {
        std::array<U8, 2> reply{};
        TERVAN_ASSERT(replyLength >= 1 && replyLength <= reply.size());
        const U8 command = kTemperatureCommand;
        // The lock is held across the write and the read, so that the reply belongs to this
        // command and not to another thread's.
        const auto commandLock = mUsbDevice->LockCommandChannel();
        mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, nullptr);
        mUsbDevice->Read(mCommandInEndpoint, reply.data(), replyLength, nullptr);
        // The first byte is taken as signed: 0xF6 is -10 degrees. A second byte, if requested, is
        // read but not used.
        return static_cast<S8>(reply[0]);
    } catch (const std::exception&) {
        TERVAN_LOG("Failed to read device temperature");
        // Callers cannot tell this value from a real reading of 0 degrees.
        return 0.0;
    }
}

FpgaStatus Vantix2FpgaDevice::ReadAndLogFpgaStatus() {
    const FpgaStatus status = ReadFpgaStatus();
    const std::array<std::pair<bool, const char*>, 5> flags{{
        {status.mMasterFifoOverflow, "Master Fifo overflow"},
        {status.mDigitalFifoOverflow, "Digital Fifo overflow"},
        {status.mAnalogFifoOverflow, "Analog Fifo overflow"},
        {status.mAnalogFsmError, "analog fsm error"},
        {status.mDigitalFsmError, "digital fsm error"},
    }};
    // Several flags can be set at once and each gets its own line. Lock, bitslip and read flags
    // are not logged here, but the caller finds them in the returned status.
    for (const auto& [set, text] : flags) {
        if (set) {
            TERVAN_LOG(text);
        }
    }
    return status;
}
