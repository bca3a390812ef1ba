#pragma once

#include "vantix_interface/models/Vantix2FpgaDevice.h"

#include <atomic>
#include <memory>
#include <string>

// The status byte of the professional models' start and stop replies; 7 is success.
using capture_err_t = U8;

// The professional models, VantixPro8 (type 6) and VantixPro16 (type 7): an FX3 in front of an FPGA and one or two
// ADCs, channels with a digital and an analog side each (-10 V to 10 V, 12 bits), an RGB LED through FPGA registers.
// Digital rates are divided from 500 MHz, analog rates from 50 MHz; the stream mixes 32-bit digital words and 12-bit
// analog samples. On a USB 2 connection the board has power for eight channels only, unless the power limit is
// overridden.
//
// A simulated professional device produces its stream on its worker thread, paced to the capture's rate
// (Vantix2FpgaDevice).
class VantixProfessionalDevice : public Vantix2FpgaDevice {
public:
    // A connected board: files its three endpoints, reads its id and board revision, loads the FPGA image of the model
    // and revision with progress, checks the configuration, brings the ADC up and leaves the analog front end powered
    // down with the threshold at "3.3+ Volts". Every failure, of the transfers or of what the board answers (a
    // revision past 1: "device revision is not supported.", after a message to the user; "Vantix Professional Bitstream
    // failed to download."; the clock-manager and alignment checks), throws RecoverableException: no device is made.
    VantixProfessionalDevice(std::shared_ptr<UsbDevice> usbDevice,
                             U32 channelCount,
                             ProgressCallback progress,
                             bool overrideUsb2PowerLimit);
    VantixProfessionalDevice(DeviceId fakeDeviceId, U32 channelCount, bool overrideUsb2PowerLimit);
    ~VantixProfessionalDevice() override;

    U32 GetInterfaceSpeed() override;
    U32 GetLedType() override { return 2; }
    // RecoverableException "Device unresponsive" when the device does not answer.
    void SetRgbLed(U8 red, U8 green, U8 blue) override;
    DeviceSettings GetDeviceSettings() override;
    // Failures to set the capture up reach the error callback as DeviceSetupFailure, and no stream is started.
    void StartSampling(DeviceSettings& settings) override;
    void ForwardStreamData(U8* data, U32 length, VantixExceptionType code) override;

    // Full power on a USB 2 connection; takes effect at the next GetDeviceSettings and start of sampling.
    // Set by the devices manager's thread while the owner reads it.
    void SetOverrideUsb2PowerLimit(bool overrideLimit) { mOverrideUsb2PowerLimit.store(overrideLimit); }
    bool GetOverrideUsb2PowerLimit() const { return mOverrideUsb2PowerLimit.load(); }
    // The board's temperature in degrees Celsius; 37.0 when simulated, 0.0 when it cannot be read.
    double GetTemperatureC();
    // The input threshold: 0 for 1.2 V, 1 for 1.8 V, 2 for 3.3 V and above.
    void SetVoltageLevel(U32 level);
    // The reply's status byte; a status other than 7, or a controller error, is logged.
    capture_err_t SendStartCommand();
    capture_err_t SendStopCommand();
    // Run by the USB stream when its transfers are queued, and when it has ended.
    void OnReadSpooled();
    void StopCallback();
    // The firmware's description of the board, up to its first zero byte.
    std::string GetDeviceInfoString();
    void SendAssertTestCommand();

private:
    capture_err_t SendStreamCommand(U8 command, const char* label, const char* replyLabel, const char* errorText);

    std::atomic<bool> mOverrideUsb2PowerLimit;
    U32 mTransferSize = 0;
};
