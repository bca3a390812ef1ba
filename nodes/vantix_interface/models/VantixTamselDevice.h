#pragma once

#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include <array>
#include <memory>

// The 4-channel model (type 4): an FX2 with 4 digital channels, of which channel 0 also has an analog input (0 V to
// 5 V, 8 bits), and an RGB LED. Without the analog input every stream byte carries two samples (bits 0-3 the earlier,
// bits 4-7 the later, bit k = channel k); with it the bytes come in pairs, a digital byte at 12 MHz and an analog
// sample at 6 MHz.
//
// A simulated 4-channel device produces that stream on its own thread, paced to the capture's rate: random toggles on
// the digital channels and a sine on the analog input, with the channels of the fake-data generators written over
// them. A generator that cannot be followed (too few transitions, a channel or rate the device cannot take, another
// device's channel) ends the capture with DeviceSetupFailure.
class VantixTamselDevice : public VantixAnalyzerDevice {
public:
    // A connected device: files its three endpoints (RecoverableException "Incorrect endpoint count " otherwise) and
    // reads the stored id as it is.
    explicit VantixTamselDevice(std::shared_ptr<UsbDevice> usbDevice);
    explicit VantixTamselDevice(DeviceId fakeDeviceId);
    ~VantixTamselDevice() override;

    U32 GetInterfaceSpeed() override;
    U32 GetLedType() override { return 2; }
    // RecoverableException "Device unresponsive" when the device does not answer.
    void SetRgbLed(U8 red, U8 green, U8 blue) override;
    DeviceSettings GetDeviceSettings() override;
    // An unresponsive device is reported as DeviceSetupFailure to the error callback and left idle; a digital rate that
    // does not divide 24 MHz is refused with DeviceSettingsException "invalid sample rate".
    void StartSampling(DeviceSettings& settings) override;
    void Stop() override;
    void JoinStreamThreads() override;

    void SendCommand84(bool flag);

    // The simulated stream's parts: the random digital byte for stream position `position` (0 starts a capture) and
    // analog sample `index` of the sine.
    U8 NextFakeDigitalByte(U64 position);
    U8 FakeAnalogSample(U64 index) const;

private:
    void FakeReadThread();
    void ApplyFakeDataGenerators(U8* buffer, U32 step, U32 count, U64 start);
    void StopFakeThread();

    U32 mTransferSize = 0;
    std::array<U64, 4> mNextToggle{};
    std::array<U8, 4> mToggleState{};
    U8 mSampleRateDivider = 0;
    U32 mDigitalSampleRate = 0;
    U32 mAnalogSampleRate = 0;
    bool mAnalogOn = false;
};
