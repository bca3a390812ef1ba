#pragma once

#include "vantix_interface/discovery/DevicesManager.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// A devices manager over an emulated bus, for the tests of the manager, the devices facade and the capture interface
// node. The test plugs devices in and out by path; the polling thread scans that bus as the platform managers scan
// theirs: a new path is opened (firmware lines of its type, the opener, Init with the progress function), a device
// whose firmware was just downloaded is dropped until it comes back under a new path, the model is built and announced,
// and a vanished path is announced as disconnected. An open failure sends the permission message, reports progress
// (true, 0.0) and ignores the path until it is unplugged; a model failure reports progress (true, 0.0), is logged once
// per path and retried on every scan. The initial scan is reported by the shared rule.
class TestDevicesManager : public DevicesManager {
public:
    // Opens the device on a path: the platform's UsbDevice for the firmware lines of its type. May throw
    // RecoverableException, as an open or claim without permission does.
    using UsbOpener = std::function<std::shared_ptr<UsbDevice>(const std::string* lines, U32 count, DeviceType type)>;
    // Builds the model of a type over an initialised USB device; may throw RecoverableException.
    using ModelFactory = std::function<std::shared_ptr<GenericDevice>(
        DeviceType type, std::shared_ptr<UsbDevice> usb, const ConnectionProgressFunction& progress, bool overrideUsb2)>;

    // The message given when a device was found but could not be opened.
    static const char* const kPermissionMessage;

    explicit TestDevicesManager(std::chrono::milliseconds scanPeriod = std::chrono::milliseconds(1));
    ~TestDevicesManager() override;

    // The emulated bus. A path plugged in again after an unplug is a new device.
    void PlugIn(const std::string& path, DeviceType type, UsbOpener opener);
    void Unplug(const std::string& path);

    // Replaces how models are built; the default builds this device layer's models.
    void SetModelFactory(ModelFactory factory);
    static std::shared_ptr<GenericDevice> BuildModel(DeviceType type,
                                                     std::shared_ptr<UsbDevice> usb,
                                                     const ConnectionProgressFunction& progress,
                                                     bool overrideUsb2);

    // An opener of an emulated device of the type's firmware with the model commands installed; with
    // `firmwareRunning` false its RAM is empty and Init downloads the firmware.
    static UsbOpener EmulatedDevice(bool firmwareRunning = true);
    // An opener that fails as an open without permission does.
    static UsbOpener FailingOpen();

    // Blocks until `count` scans have ended after the call (the announcements of each have run).
    void WaitForScans(U64 count);
    U64 GetScanCount() const;

protected:
    void PollDevicesThread() override;

private:
    struct BusDevice {
        DeviceType mType;
        UsbOpener mOpener;
    };
    void AddNewDevice(const std::string& path, const BusDevice& device);

    const std::chrono::milliseconds mScanPeriod;
    // Guards mBus, mModelFactory and mScanCount; a leaf lock, never held while a device is opened or a function runs.
    mutable std::mutex mBusMutex;
    std::condition_variable mScanEnded;
    std::map<std::string, BusDevice> mBus;
    ModelFactory mModelFactory;
    U64 mScanCount = 0;
    // Touched only by the polling thread.
    std::map<DeviceId, std::string> mDevicePaths;
    std::set<std::string> mIgnoredDevicePaths;
    std::set<std::string> mFailureLoggedPaths;
};
