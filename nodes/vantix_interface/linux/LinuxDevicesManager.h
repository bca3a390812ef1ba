#pragma once

#include "vantix_interface/discovery/DevicesManager.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct usb_device;

// The devices manager of the Linux build. Its polling thread rescans the USB layer's bus list about every 100 ms:
// each newly seen instrument is opened as a LinuxUsbDevice, brought to its firmware, built into its model and
// announced; each instrument gone from the bus is announced as disconnected and released. A device is known by its
// path "<bus>:<device number>"; one that re-enumerates (after a firmware download) comes back under a new path.
//
// Failures never end the polling thread. A device that cannot be opened, claimed or initialised (no permission, or
// another program holds it) gets the permission message and progress (true, 0.0), and its path is ignored until it
// leaves the bus. A device refused for permissions is tried once more on the next scan before that, because a new
// device file gets its permissions from udev a moment after it appears. A device whose file is gone by the time it is
// opened is not there yet or any more: nothing is reported, and the next scan sees what became of it. A model that
// fails to build gets a diagnostic line and progress (true, 0.0), and is tried again on the next scan. When the
// connected function throws, the device stays held and the failure is logged. A scan that fails (a function of the
// owner that throws) is logged and counts toward the initial scan as one that found a device not yet up, as the
// Windows manager counts a failed poll: scans that keep failing end the initial scan by the 20th.
//
// The scan holds the USB layer's process-wide lock from reading the busses through the walk and each new device's
// open, so another manager's rescan cannot free the records it reads; firmware download and model construction run
// after it is released.
class LinuxDevicesManager final : public DevicesManager {
public:
    // Builds the model of one type over an initialised USB device; may throw RecoverableException.
    using ModelFactory = std::function<std::shared_ptr<GenericDevice>(
        std::shared_ptr<UsbDevice> usb, const ConnectionProgressFunction& progress, bool overrideUsb2)>;
    // The models by type. Instruments of a type without a factory are not seen by the scan.
    using ModelFactories = std::map<DeviceType, ModelFactory>;

    static const char* const kPermissionMessage;
    static constexpr std::chrono::milliseconds kScanPeriod{100};

    // This device layer's models, scanning every kScanPeriod.
    LinuxDevicesManager();
    // For tests: other models (stubs), or a shorter period.
    LinuxDevicesManager(ModelFactories factories, std::chrono::milliseconds scanPeriod);
    // Stops and joins the polling thread, which releases the devices it held without announcing them.
    ~LinuxDevicesManager() override;

    // The six capture models of this device layer, by the type of their USB ids.
    static ModelFactories DefaultModelFactories();

    // The path of a device record: its bus number (as an unsigned 8-bit value) and device number, "3:12".
    static std::string GetDevicePath(const struct usb_device* device);

    // Blocks until `count` scans have ended after the call, with their announcements; for tests.
    void WaitForScans(U64 count);
    // How many scans have ended.
    U64 GetScanCount() const;

protected:
    void PollDevicesThread() override;

private:
    // A device found on the bus by this scan.
    struct ScannedDevice {
        std::string mPath;
        DeviceType mType;
    };
    // A new device opened under the layer lock; without a USB device when the open failed.
    struct OpenedDevice {
        std::string mPath;
        DeviceType mType;
        std::shared_ptr<UsbDevice> mUsb;
        // The system error of a failed open or claim, 0 for other failures.
        int mOpenError = 0;
        // The text of a failure other than the open's own RecoverableException.
        std::string mUnexpectedFailure;
    };

    // One pass: scan, add the new devices, remove the vanished ones; returns the number of devices found.
    size_t ScanOnce();
    // The instruments of the bus list, by record. The layer lock is held.
    std::map<struct usb_device*, DeviceType> ScanForDevices();
    // Opens each scanned device that is neither held nor ignored. The layer lock is held.
    std::vector<OpenedDevice> OpenNewDevices(const std::map<struct usb_device*, DeviceType>& scanned);
    // Initialises an opened device, builds its model and announces it.
    void AddNewDevice(OpenedDevice opened);
    // Builds the model and reads its id; throws what the model throws.
    std::shared_ptr<GenericDevice> BuildModel(DeviceType type,
                                              std::shared_ptr<UsbDevice> usb,
                                              const ConnectionProgressFunction& progress,
                                              DeviceId& id) const;
    // The model failed to build: progress (true, 0.0) and the model's diagnostic line; the next scan tries again.
    static void ReportModelFailure(DeviceType type, const ConnectionProgressFunction& progress);
    // A device that could not be opened or initialised: the permission message, progress (true, 0.0) and its path
    // ignored, unless it is gone or refused for permissions for the first time.
    void IgnoreUnopenedDevice(const OpenedDevice& device, const ConnectionProgressFunction& progress);
    void RemoveDisconnectedDevices(const std::vector<ScannedDevice>& scanned);
    bool IsPathHeld(const std::string& path) const;
    // Waits one scan period, or until the destructor asks the thread to stop.
    void WaitForNextScan();

    const ModelFactories mModelFactories;
    const std::chrono::milliseconds mScanPeriod;

    // Touched only by the polling thread.
    std::map<DeviceId, std::string> mDevicePaths;
    std::vector<std::string> mIgnoredDevicePaths;
    // Paths refused for permissions once, tried again on the next scan.
    std::vector<std::string> mRefusedDevicePaths;

    // Guards mStopping and mScanCount; a leaf lock, never held while a device is opened or a function runs.
    mutable std::mutex mScanMutex;
    std::condition_variable mScanChanged;
    bool mStopping = false;
    U64 mScanCount = 0;
};
