#pragma once

#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include <functional>
#include <memory>

// The 8-channel model (type 0): an FX2 without FPGA sampling 8 digital channels at 48 MHz / (divider + 1) and
// streaming one byte per sample, bit k = channel k. Its slowest hardware rate is 200 kHz; 100, 50 and 25 kHz are made
// on the host by keeping every 2nd, 4th or 8th byte. It also offers a streaming write, the inverse path at the sample
// rate, which nothing else in the system starts. A simulated 8-channel device offers settings but cannot capture.
class VantixDevice : public VantixAnalyzerDevice {
public:
    using WriteDataFunction = std::function<void(DeviceId, U8*, U32)>;

    // A connected device: files its four endpoints (RecoverableException "Incorrect endpoint count " otherwise) and
    // reads its id, giving a blank device a new one.
    explicit VantixDevice(std::shared_ptr<UsbDevice> usbDevice);
    explicit VantixDevice(DeviceId fakeDeviceId);
    ~VantixDevice() override;

    U32 GetInterfaceSpeed() override;
    U32 GetLedType() override { return 0; }
    DeviceSettings GetDeviceSettings() override;
    // Refuses a rate the device cannot make with DeviceSettingsException "invalid sample rate".
    void StartSampling(DeviceSettings& settings) override;
    void Stop() override;
    void JoinStreamThreads() override;
    // Bytes per transfer for a stream of `bitRate` bits per second: a whole number of 4 KiB, at most 500 KiB.
    virtual U32 ComputeTransferSize(U32 bitRate);

    // Starts the streaming write with the rate of the last StartSampling; the supplier fills each transfer.
    void WriteStart();
    void SetWriteDataCallback(WriteDataFunction supplier);
    void SendCommand4(U8 value);
    U8 QueryCommand5();
    // True when the first 256 EEPROM bytes repeat with a period of 16 (always true for a simulated device).
    bool HasRepeatingEeprom();

private:
    void OnRead(U8* buffer, U32 length, VantixExceptionType code, U32 lowSpeedDivider, U32 transferSize);
    void OnWrite(U8* buffer, U32 length, VantixExceptionType code, U32 lowSpeedDivider, U32 transferSize);
    void FakeReadThread();
    void StopFakeThread();

    UsbEndpoint mWriteEndpoint;
    U8 mSampleRateDivider = 0;
    U32 mLowSpeedDivider = 1;
    U32 mTransferSize = 0;
    WriteDataFunction mOnWriteData;
};
