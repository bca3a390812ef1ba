#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/common/VantixExceptionType.h"
#include "vantix_interface/features/FpgaDeviceFeatures.h"
#include "vantix_interface/features/Fx2DeviceFeatures.h"
#include "vantix_interface/models/GenericDevice.h"
#include "vantix_interface/settings/DeviceId.h"
#include "vantix_interface/settings/DeviceSettings.h"
#include "vantix_interface/simulation/FakeDataGenerator.h"
#include "vantix_interface/usb/UsbEndpoint.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class UsbDevice;

// The base of every capture model, physical or simulated: what the capture interface node and the devices manager
// see of a device. Identity, link speed, LED kind, settings, start and stop of sampling, the data and error callbacks
// that carry the captured stream, the simulated-data generators and the transfer-size rules. It owns the controller and
// FPGA command objects of a physical device and the interrupt facility that ends the models' simulation threads.
//
// Calling order: SetDataCallback and SetErrorCallback, then StartSampling; Stop, then JoinStreamThreads. The callbacks
// and generators are set between captures, not while one runs, and are not locked. Both callbacks run on the
// transport's stream thread or the model's simulation thread, never under a lock of this class; a data buffer belongs
// to the data callback, which releases it with free().
class VantixAnalyzerDevice : public GenericDevice {
public:
    using DataCallback = std::function<void(DeviceId, U8*, U32)>;
    using ErrorCallback = std::function<void(DeviceId, VantixExceptionType)>;
    using ProgressCallback = std::function<void(bool done, double fraction)>;

    // Thrown only to unwind a model's worker thread; the thread bodies catch it and end without a report.
    class ThreadInterrupted {};

    // A physical device: id 0 of the unknown type until the model constructor reads its id.
    explicit VantixAnalyzerDevice(std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device with the given identity and no USB device.
    explicit VantixAnalyzerDevice(DeviceId fakeDeviceId);
    // The models stop and join their worker thread before this runs.
    ~VantixAnalyzerDevice() override;

    virtual DeviceId GetDeviceId();
    // 0 full speed, 1 high speed, 2 SuperSpeed.
    virtual U32 GetInterfaceSpeed() = 0;
    // 0 no LED, 1 single colour, 2 RGB.
    virtual U32 GetLedType() = 0;
    virtual void SetRgbLed(U8 red, U8 green, U8 blue);
    virtual DeviceSettings GetDeviceSettings() = 0;
    virtual void StartSampling(DeviceSettings& settings) = 0;
    virtual void SetDataCallback(const DataCallback& callback);
    virtual void SetErrorCallback(const ErrorCallback& callback);
    virtual void ClearFakeDataGenerators();
    virtual void AddFakeDataGenerator(const FakeDataGenerator& generator);
    // The request, or the transfer-size cap (the process-wide limit, at most 1,638,400 bytes) when it is larger.
    // Simulated devices take any request.
    virtual U32 AdjustTransferSize(U32 requested);
    // 1/30 s of a stream of `bitRate` bits per second, in whole granules (16 KiB on SuperSpeed, else 4 KiB), capped.
    virtual U32 ComputeIdealTransferSize(U64 bitRate);
    virtual void Stop() = 0;
    virtual void JoinStreamThreads() = 0;

    // The responsiveness test: true, or RecoverableException with the failure's text.
    static bool IsDeviceResponsive(UsbDevice* device);
    // The test on this device with its failure turned into false; false for a simulated device.
    bool IsDeviceResponsive();
    // One probe exchange of the responsiveness test.
    static bool ProbeDevice(UsbDevice* device, UsbEndpoint out, UsbEndpoint in);

    // The interrupt facility of the models' worker threads. ClearStopFlags before a thread starts; Interrupt from any
    // thread wakes every sleeper at once; the sleep and the check throw ThreadInterrupted once interrupted.
    void ClearStopFlags();
    void Interrupt();
    void InterruptibleSleepUntil(const std::chrono::system_clock::time_point& deadline);
    void CheckInterrupted();

    // A new uninitialised buffer from malloc, as the transport's stream buffers are, so the data callback releases
    // both alike with free(). Throws RecoverableMemoryException when memory is exhausted.
    U8* AllocateBuffer(U32 size);

    // The controller EEPROM's size, found where its contents wrap around, and its whole contents.
    U32 DetectEepromSize();
    std::vector<U8> DumpEeprom();

    bool IsFakeDevice() const { return mFakeDevice; }

protected:
    // The allocator behind AllocateBuffer; null for exhausted memory.
    virtual void* AllocateMemory(size_t size);
    // Files the command OUT (0x01), command IN (0x81) and data IN (0x82) endpoints of the USB device, and 0x06 into
    // `writeEndpoint` when given; returns how many endpoints were filed.
    U32 FileEndpoints(UsbEndpoint* writeEndpoint);
    // One command on the command endpoint, under the command lock.
    void SendCommand(const std::vector<U8>& command, const char* what = nullptr);
    // What the models do with a finished stream transfer: a code other than 0 goes to the error callback; a buffer
    // goes with its ownership to the data callback, or is released when none is set.
    void ForwardStreamBuffer(U8* buffer, U32 length, VantixExceptionType code);
    // Reports a stream error to the error callback, when one is set.
    void ReportError(VantixExceptionType code);

    std::shared_ptr<UsbDevice> mUsbDevice;
    bool mFakeDevice;
    DeviceId mDeviceId;
    // The simulated-data writers' cursors: per transition list, the index of the next transition to use.
    std::map<const void*, U64> mFakeDataPositions;
    // Guards mInterrupted and the clearing of mStopFakeThread; a leaf lock, never held while a callback runs.
    std::mutex mInterruptMutex;
    bool mInterrupted = false;
    std::condition_variable mInterruptCondition;
    std::thread mFakeThread;
    std::atomic<bool> mStopFakeThread{false};
    std::vector<FakeDataGenerator> mFakeDataGenerators;
    DataCallback mDataCallback;
    ErrorCallback mErrorCallback;
    ProgressCallback mProgressCallback;
    UsbEndpoint mCommandOutEndpoint;
    UsbEndpoint mCommandInEndpoint;
    UsbEndpoint mDataInEndpoint;
    std::unique_ptr<Fx2DeviceFeatures> mFx2Features;
    std::unique_ptr<FpgaDeviceFeatures> mFpgaFeatures;
};
