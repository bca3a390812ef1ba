#pragma once

#include "vantix_interface/models/Ad9637Settings.h"
#include "vantix_interface/models/AdcSettings.h"
#include "vantix_interface/models/FpgaStatus.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/simulation/FakeDigitalChannel.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The common base of the models whose FPGA sits in front of an ADC: the Vantix8 (VantixOrvaneDevice) and the
// professional models. It holds the board revision from the controller EEPROM (which decides the ADC: 16-bit registers
// on revision 0, the AD9637 on revision 1), the channel count and the FPGA's two base clocks; it drives the ADC through
// FPGA registers 3, 4, 5 (and 22, 24, 73 for AD9637 reads), powers the analog front end, resets and checks the clock
// managers (DCMs), reads the status flags, downloads a capture's parameters as one register batch with read-back, and
// runs the simulated capture stream of simulated devices.
//
// Every check of what the board answers (DCM lock, bitslip, AD9637 read flag, EEPROM and register read-backs) throws
// RecoverableException with its text; USB failures underneath pass through. No lock of its own: the register and
// command traffic is ordered by the device's command lock.
class Vantix2FpgaDevice : public VantixAnalyzerDevice {
public:
    // A connected board: the FPGA and controller feature objects are the concrete model's to make.
    Vantix2FpgaDevice(std::shared_ptr<UsbDevice> usbDevice, U32 digitalClockHz, U32 analogClockHz, U32 channelCount);
    // A simulated board.
    Vantix2FpgaDevice(DeviceId fakeDeviceId, U32 digitalClockHz, U32 analogClockHz, U32 channelCount);
    // The concrete models stop the device before this runs.
    ~Vantix2FpgaDevice() override;

    // Every stream buffer, and every stream error, of the USB stream and of the simulated stream: a code other than 0
    // goes to the error callback, a buffer with its ownership to the data callback.
    virtual void ForwardStreamData(U8* data, U32 length, VantixExceptionType code) = 0;

    bool IsBoardRevisionZero() const { return mBoardRevision == 0; }
    U8 GetBoardRevision() const { return mBoardRevision; }
    bool IsBoardRevisionFound() const { return mBoardRevisionFound; }
    U32 GetChannelCount() const { return mChannelCount; }

    // The major revision of the EEPROM's "REV" record at address 32; false, and `revision` untouched, without one.
    bool ReadBoardRevision(U8& revision);
    // Writes the record and checks it by reading it back.
    void SetBoardRevision(U8 major, U8 minor, bool withMinor);

    // The revision-0 ADC.
    void WriteAdcRegister(U8 address, U16 value);
    void InitAdc(const AdcSettings& settings);
    // Revision-0 boards only; nothing elsewhere.
    void SetAdcFullScale(double percent);

    // The AD9637 of revision-1 boards. `adcIndex` is 0 or 1 (the second ADC of 16-channel boards).
    void WriteAd9637Register(U16 address, U16 value);
    U8 ReadAd9637Register(U16 address, U32 adcIndex);
    void InitAd9637(const Ad9637Settings& settings);
    void ResetAd9637();
    // Powers the AD9637 up (then resets the DCMs and checks their lock and the data alignment) or down.
    void SetAd9637Enabled(bool enable);

    // Powers the analog front end and the ADC up or down; with the override, or on SuperSpeed, at full power.
    void SetAnalogEnabled(bool enable, bool overrideUsb2PowerLimit);
    void ResetDcms();
    FpgaStatus ReadFpgaStatus();

    // Writes the capture's channel masks, dividers, mix ratio, threshold and word rate as one register batch and
    // checks the read-back ("Capture parameter failed to download to device").
    void SetCaptureParameters(DeviceSettings& settings);

    // Ends a simulated capture, or asks the USB stream to end without waiting for it.
    void Stop() override;
    // Waits for the USB stream's threads; nothing for a simulated device.
    void JoinStreamThreads() override;

    // The simulated stream's thread body: the model's stream layout in `wordBits`-bit words, cut into buffers of
    // `transferSize` bytes and paced to the capture's byte rate, until interrupted. A capture that cannot be simulated
    // (no channel, a generator that cannot be followed) ends at once with DeviceSetupFailure; exhausted memory with
    // OutOfMemory.
    void FakeReadThread(U32 wordBits, U32 transferSize);

protected:
    // What the Vantix8 and the professional models share of their own parts.

    // Files the command endpoints and the stream IN endpoint: "Incorrect endpoint count " with the count otherwise.
    void FileCommandAndStreamEndpoints();
    // The model's rate tables (digital rates; analog (ADC rate, delivered rate) pairs), each rate a divisor of its base
    // clock, with the 12-bit ADC.
    void AddSampleRates(DeviceSettings& settings,
                        std::vector<U32> digitalRates,
                        std::vector<std::pair<U32, U32>> analogRatePairs) const;
    // A capture of `settings` in streams of `transferSize` bytes: simulated in `wordBits`-bit words, or `setUp` writes
    // the board's capture set-up and the USB stream starts with the model's `spooled` and `stopped` functions. A board
    // that does not answer gets DeviceSetupFailure and no stream; so does one whose set-up throws, after the line
    // `setUpFailure` and `stopped`, which puts it back to rest.
    void StartModelCapture(DeviceSettings& settings,
                           U32 wordBits,
                           U32 transferSize,
                           const char* setUpFailure,
                           const std::function<void()>& setUp,
                           std::function<void()> spooled,
                           std::function<void()> stopped);
    // Stops the capture and waits for its threads, once. Every model of the family runs it first in its destructor: the
    // threads call the object's virtual functions, so they end before a destructor changes the object's type.
    void EndCapture();
    // The temperature command's reply of `replyLength` bytes, the first the signed temperature in degrees Celsius;
    // 37.0 when simulated, 0.0 (and a line) when it cannot be read.
    double QueryTemperatureC(U32 replyLength);
    // Reads the FPGA status and logs a line for each FIFO and state-machine error flag that is set.
    FpgaStatus ReadAndLogFpgaStatus();

    // Hands the full buffer on, paces the stream and begins a new buffer.
    void FlushFakeBuffer(U8*& buffer, U32 transferSize);
    // Waits, interruptibly, until the bytes handed on do not exceed the byte rate since the first buffer. The first
    // time in a capture that the wall clock is more than 100 ms past that deadline, logs how far behind the device is.
    void PaceFakeStream();
    // Starts a simulated capture of `settings` on the worker thread, after stopping a running one.
    void StartFakeCapture(const DeviceSettings& settings, U32 wordBits, U32 transferSize);
    // Sets the members that a simulated capture of `settings` reads; no run may be active.
    void PrepareFakeCapture(const DeviceSettings& settings);
    // Interrupts and joins the simulated capture, if one runs.
    void StopFakeCapture();

    U8 mBoardRevision = 0;
    bool mBoardRevisionFound = false;
    U32 mChannelCount;
    U32 mDigitalClockHz;
    U32 mAnalogClockHz;

    // The simulated capture: set by StartFakeCapture while no run is active, then used by the worker thread only.
    std::vector<FakeDigitalChannel> mFakeDigitalChannels;
    U32 mFakeDigitalRateHz = 0;
    U32 mFakeAnalogRateHz = 0;
    U64 mGeneratorSampleCount = 0;
    U64 mSamplesPerBuffer = 0;
    U32 mGeneratorCount = 0;
    std::unique_ptr<DeviceSettings> mFakeSettings;
    // Off only where the generator itself is timed or compared, running on the caller's thread.
    bool mPaceFakeStream = true;
    U64 mPaceStartNs = 0;
    bool mFakeStreamLateReported = false;
    U64 mBytesEmitted = 0;
    U64 mByteRate = 0;

private:
    void RunFakeStream(U32 wordBits, U32 transferSize, U8*& buffer);
    // Asks every generator for the simulated channels up to one buffer past the current position.
    void AskFakeDataGenerators();

    bool mCaptureEnded = false;
};
