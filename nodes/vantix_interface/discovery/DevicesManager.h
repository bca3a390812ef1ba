#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/discovery/InitialScanRule.h"
#include "vantix_interface/models/GenericDevice.h"
#include "vantix_interface/settings/DeviceId.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class UsbDevice;

// The set of attached devices, physical and simulated, and the notifications of their coming and going. A platform
// subclass supplies the polling thread's body (a scan of the bus about every 100 ms) and stops and joins that thread in
// its destructor; this base holds the device map, the owner's functions, the simulated devices, and the process-wide
// device-layer settings (transfer-size limit, user-message function, 16-channel voltage-mode query).
//
// The connected and disconnected functions never run under mMutex: they run on the polling thread for physical devices
// and on the caller's thread for simulated ones. The owner sets every function before Start.
class DevicesManager {
public:
    using InitialScanCompleteFunction = std::function<void()>;
    using DeviceConnectedFunction = std::function<void(DeviceId, std::shared_ptr<GenericDevice>)>;
    using DeviceDisconnectedFunction = std::function<void(DeviceId)>;
    using ConnectionProgressFunction = std::function<void(bool done, double fraction)>;
    using DeviceMessageFunction = std::function<void(const std::string&)>;
    using VoltageModeFunction = std::function<bool(DeviceId)>;

    DevicesManager();
    // Releases the devices left in the map and the functions. The subclass has stopped and joined the thread.
    virtual ~DevicesManager();
    DevicesManager(const DevicesManager&) = delete;
    DevicesManager& operator=(const DevicesManager&) = delete;

    // Starts the polling thread; once per manager, after the functions are set.
    void Start();

    void SetInitialScanCompleteCallback(InitialScanCompleteFunction function);
    void SetDeviceConnectedCallback(DeviceConnectedFunction function);
    void SetDeviceDisconnectedCallback(DeviceDisconnectedFunction function);
    void SetConnectionProgressCallback(ConnectionProgressFunction function);
    // The process-wide slots: the last call in the process wins, whichever manager received it. `owner` marks the
    // setter so that ClearProcessWideCallbacksOwnedBy can empty the slots it still holds when it goes away.
    void SetDeviceMessageCallback(DeviceMessageFunction function, const void* owner = nullptr);
    void SetVantix16VoltageModeCallback(VoltageModeFunction function, const void* owner = nullptr);
    static void ClearProcessWideCallbacksOwnedBy(const void* owner);

    // Simulated devices of each model, announced through the connected function on the caller's thread. An id already
    // held is a programming error.
    void AddFakeVantixDevice(DeviceId id);
    void AddFakeVantix16Device(DeviceId id);
    void AddFakeVantixTamselDevice(DeviceId id);
    void AddFakeVantixOrvaneDevice(DeviceId id);
    void AddFakeVantixPro8Device(DeviceId id);
    // Receives the stored USB 2 power-limit override, as a connected 16-channel professional model does.
    void AddFakeVantixPro16Device(DeviceId id);
    // Takes the device out of the map, stops it (outside the lock: its stop joins its worker thread) and announces the
    // disconnection. An id not held, or an entry that is not a capture model, is a programming error.
    void RemoveFakeDataDevice(DeviceId id);

    // The process-wide transfer-size limit; 0 until set.
    void SetMaxTransferSizeLimit(U32 limit);
    static U32 GetMaxTransferSizeLimit();

    // The USB 2 power-limit override of the 16-channel professional model: handed at once to every such model held
    // (simulated ones included) and at construction to those built afterwards.
    void SetOverrideUsb2PowerLimit(bool overrideLimit);
    bool GetOverrideUsb2PowerLimit() const;

    // The USB ids of a model type (0, 1, 4, 5, 6, 7); another type is a programming error.
    static void GetVidPidForDevice(DeviceType type, U16& vendorId, U16& productId);
    // The model type that a device with these ids is, or none for a device this system does not drive.
    static std::optional<DeviceType> GetDeviceTypeForVidPid(U16 vendorId, U16 productId);
    // The firmware image of a type, split on first use.
    static void GetHexFileLines(DeviceType type, const std::string** lines, U32* count);

    // How many devices the map holds now.
    size_t GetDeviceCount() const;
    bool IsInitialScanComplete() const { return mInitialScanComplete.load(); }

protected:
    // The object a platform scan keeps for a connected device whose firmware runs: the model of a capture type (0, 1,
    // 4, 5, 6, 7; the 16-channel professional model with `overrideUsb2PowerLimit`) or the blank-board object of type 9,
    // built over its initialised USB device with the progress function. Every failure of the device, of its transfers
    // or of what it answers, throws RecoverableException; so does a type this layer has no object for.
    static std::shared_ptr<GenericDevice> CreateDeviceModel(DeviceType type,
                                                            std::shared_ptr<UsbDevice> usb,
                                                            const ConnectionProgressFunction& progress,
                                                            bool overrideUsb2PowerLimit);

    // The polling thread's body: scans until IsStopRequested, then ReleaseAllDevices and returns.
    virtual void PollDevicesThread() = 0;

    // For the subclass's destructor: sets the stop flag and joins the thread when it runs.
    void StopPollThread();
    bool IsStopRequested() const { return mStopPolling.load(); }

    // Puts the device into the map (replacing one held under the same id; a 16-channel professional model receives the
    // current power-limit override) and calls the connected function outside the lock. Exceptions of the function reach the caller; the device stays in the map.
    void InsertAndAnnounce(DeviceId id, std::shared_ptr<GenericDevice> device);
    // Calls the disconnected function, then takes the device out of the map. The device is released outside the lock.
    // An exception of the function reaches the caller after the device has left the map.
    void AnnounceAndErase(DeviceId id);
    // Takes the device out of the map without announcing anything, releasing it outside the lock.
    void EraseDevice(DeviceId id);
    // Empties the map without announcing anything, releasing the devices outside the lock.
    void ReleaseAllDevices();
    // The device held under the id, or null.
    std::shared_ptr<GenericDevice> FindDevice(DeviceId id) const;
    // Copies of the functions, taken under the lock.
    ConnectionProgressFunction GetConnectionProgressCallback() const;
    DeviceDisconnectedFunction GetDeviceDisconnectedCallback() const;
    // After each scan: applies the initial-scan rule to the scan's count of `found` supported devices and the `held`
    // devices of the scanning manager, and once it says so calls the initial-scan function and sets the flag.
    void ReportInitialScanAfterScan(size_t found, size_t held);
    // After a scan that failed: counted as a scan that found a device not yet up, so that scans that keep failing end
    // the initial scan by the 20th.
    void ReportInitialScanAfterFailedScan() { ReportInitialScanAfterScan(1, 0); }

private:
    template <typename Model>
    void AddFakeDevice(DeviceId id);

    InitialScanCompleteFunction mInitialScanCompleteCallback;
    std::atomic<bool> mInitialScanComplete{false};
    DeviceConnectedFunction mDeviceConnectedCallback;
    DeviceDisconnectedFunction mDeviceDisconnectedCallback;
    ConnectionProgressFunction mConnectionProgressCallback;
    std::map<DeviceId, std::shared_ptr<GenericDevice>> mDevices;
    // Guards mDevices, the stored functions and mPollThread; taken alone, never held while a device is stopped or a
    // stored function runs.
    mutable std::mutex mMutex;
    std::atomic<bool> mStopPolling{false};
    std::shared_ptr<std::thread> mPollThread;
    std::atomic<bool> mOverrideUsb2PowerLimit{false};
    // Only the polling thread touches the rule.
    InitialScanRule mInitialScanRule;
};
