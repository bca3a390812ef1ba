#pragma once

#include "vantix_interface/models/Vantix2FpgaDevice.h"

#include <memory>

// The Vantix8 model (type 5): an FX2 in front of an FPGA and an ADC, eight channels with a digital and an analog side
// each (0 V to 5 V, 12 bits), and an RGB LED. Digital rates are divided from 200 MHz, analog rates from 20 MHz; the
// stream mixes 16-bit digital words and 12-bit analog samples in the cycles of the capture parameters.
//
// A simulated Vantix8 produces that stream on its worker thread, paced to the capture's rate (Vantix2FpgaDevice).
class VantixOrvaneDevice : public Vantix2FpgaDevice {
public:
    // A connected unit: files its three endpoints, reads its stored id and board revision, loads the FPGA image of the
    // revision with progress from 0.39 on, checks the configuration and brings the ADC up. Every failure, of the
    // transfers or of what the board answers ("Incorrect endpoint count " with the count, "Invalid board revision
    // found", "Vantix Orvane Bitstream failed to download."), throws RecoverableException: no device is made.
    VantixOrvaneDevice(std::shared_ptr<UsbDevice> usbDevice, ProgressCallback progress);
    explicit VantixOrvaneDevice(DeviceId fakeDeviceId);
    ~VantixOrvaneDevice() override;

    U32 GetInterfaceSpeed() override;
    U32 GetLedType() override { return 2; }
    // RecoverableException "Device unresponsive" when the device does not answer; a failed write is logged.
    void SetRgbLed(U8 red, U8 green, U8 blue) override;
    DeviceSettings GetDeviceSettings() override;
    // Failures to set the capture up reach the error callback as DeviceSetupFailure, and no stream is started.
    void StartSampling(DeviceSettings& settings) override;
    void ForwardStreamData(U8* data, U32 length, VantixExceptionType code) override;

    // The board's temperature in degrees Celsius; 37.0 when simulated, 0.0 when it cannot be read.
    double GetTemperatureC();
    // Run by the USB stream when its transfers are queued, and when it has ended.
    void OnReadSpooled();
    void StopCallback();

private:
    U32 mTransferSize = 0;
};
