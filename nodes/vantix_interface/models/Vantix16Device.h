#pragma once

#include "vantix_interface/models/Vantix16SampleRateSettings.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/simulation/FakeDigitalChannel.h"

#include <map>
#include <memory>
#include <vector>

// The 16-channel model (type 1): an FX2 with an FPGA behind it, 16 digital channels switched one by one, and a
// single-colour LED. The host configures the FPGA at every connection from one of two images, for inputs of 1.8 V to
// 3.6 V or 3.6 V to 5.0 V. Rates come from a 100 MHz or 160 MHz FPGA clock and a divider. The stream is a sequence of
// blocks, each with two bytes (16 samples) of every enabled channel in ascending channel order.
//
// A simulated 16-channel device offers settings and builds its simulated channels, but cannot capture: the capture
// ends at once with DeviceSetupFailure.
class Vantix16Device : public VantixAnalyzerDevice {
public:
    // A connected device: files its three endpoints (RecoverableException "Incorrect endpoint count " otherwise),
    // reads its id (a blank device gets a new one), asks the voltage-mode query, loads the FPGA image of that mode
    // with progress and fades the LED.
    Vantix16Device(std::shared_ptr<UsbDevice> usbDevice, ProgressCallback progress);
    explicit Vantix16Device(DeviceId fakeDeviceId);
    ~Vantix16Device() override;

    U32 GetInterfaceSpeed() override;
    U32 GetLedType() override { return 1; }
    DeviceSettings GetDeviceSettings() override;
    // Refuses a rate the table lacks with DeviceSettingsException "Invalid sample rate set " and the rate.
    void StartSampling(DeviceSettings& settings) override;
    void Stop() override;
    void JoinStreamThreads() override;

    // Chooses the input range: true for 3.6 V to 5.0 V. A change reloads the FPGA image on a physical device.
    void SetLv33(bool highVoltage);
    bool GetLv33() const { return mHighVoltageMode; }

    void LoadBitstream();
    // The LED's fade pattern; a failure is logged and swallowed.
    void FadeLed();
    void SetupLed(bool a, bool b, double repeatFrequency);
    // The 64-byte LED pattern, in two packets of 32 bytes.
    void SetLedData(const U8* data, U32 length);
    // A constant brightness; a failure is logged and swallowed.
    void SetLed(U8 brightness);
    void BuildSampleRateTable();

    // The simulated channels of the last simulated StartSampling, one per enabled channel in ascending order.
    const std::vector<FakeDigitalChannel>& GetFakeDigitalChannels() const { return mFakeDigitalChannels; }

private:
    void FakeReadThread();
    void StopFakeThread();
    bool AskVoltageMode() const;

    U32 mTransferSize = 0;
    std::vector<U32> mSampleRateList;
    std::map<U32, Vantix16SampleRateSettings> mSampleRateTable;
    bool mHighVoltageMode = false;
    std::vector<FakeDigitalChannel> mFakeDigitalChannels;
    U32 mFakeChannelCount = 0;
    U32 mFakeSampleRate = 0;
};
