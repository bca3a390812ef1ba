#pragma once

#include "vantix_interface/discovery/DevicesManager.h"
#include "vantix_interface/usb/UsbDevice.h"
#include "vantix_interface/windows/WindowsApi.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The devices manager of the Windows build. Its poll thread lists, about every 100 ms, the present device interfaces
// of each model's WinUSB interface class; a new path is opened as a WindowsUsbDevice, brought up, built into the model
// of its class and announced, and a registered path that has gone is announced as disconnected unless the device
// still answers. A path whose connection failed is ignored until it disappears from a poll, and so is the path of a
// device replaced by a later one that reports the same id.
//
// Everything but construction and destruction runs on the poll thread, which also runs every callback it calls.
class WindowsDevicesManager : public DevicesManager {
public:
    // Opens the device on an interface path: a WindowsUsbDevice over the firmware image of its type.
    using UsbDeviceFactory = std::function<std::shared_ptr<UsbDevice>(
        const std::string* hexLines, U32 hexLineCount, const std::string& path, DeviceType type)>;
    // Builds the device object of a type over a USB device that is up. Throws RecoverableException when the device goes
    // away while it is set up, or when the type has no device object.
    using ModelFactory = std::function<std::shared_ptr<GenericDevice>(DeviceType type,
                                                                      std::shared_ptr<UsbDevice> usbDevice,
                                                                      const ConnectionProgressFunction& progress,
                                                                      bool overrideUsb2PowerLimit)>;

    struct Options {
        std::chrono::milliseconds mPollPeriod{100};
        UsbDeviceFactory mOpenDevice = &OpenWindowsUsbDevice;
        ModelFactory mBuildModel = &BuildDeviceObject;
    };

    // One interface class the manager polls and the type of the devices found under it.
    struct InterfaceClass {
        GUID mGuid;
        DeviceType mType;
    };
    static const std::vector<InterfaceClass>& InterfaceClasses();

    // The id under which the blank boards are registered, with their type.
    static constexpr U64 kBlankBoardId = 12345;

    WindowsDevicesManager();
    explicit WindowsDevicesManager(Options options);
    // Stops and joins the poll thread; the devices still registered go with the base.
    ~WindowsDevicesManager() override;

    // The device-interface paths of the present devices of one interface class, in the system's order. Throws
    // RecoverableException when the system cannot list them.
    static std::vector<std::string> EnumerateDevicePaths(const GUID& interfaceGuid);

    static std::shared_ptr<UsbDevice> OpenWindowsUsbDevice(const std::string* hexLines,
                                                           U32 hexLineCount,
                                                           const std::string& path,
                                                           DeviceType type);
    // The device objects every platform builds, and the blank FX3 board.
    static std::shared_ptr<GenericDevice> BuildDeviceObject(DeviceType type,
                                                            std::shared_ptr<UsbDevice> usbDevice,
                                                            const ConnectionProgressFunction& progress,
                                                            bool overrideUsb2PowerLimit);

protected:
    void PollDevicesThread() override;

private:
    // One poll over every interface class; false when the system could not list the present devices.
    bool Poll(size_t& presentCount);
    void AddNewDevices(const std::vector<std::string>& paths, DeviceType type);
    void AddNewDevice(const std::string& path, DeviceType type);
    void RemoveDisconnectedDevices(const std::vector<std::string>& presentPaths);

    const Options mOptions;
    // The interface path of every registered device, keyed like the base's device map and changed with it. These
    // and the members below are touched by the poll thread only.
    std::map<DeviceId, std::string> mDevicePaths;
    // Paths whose connection failed, or whose device a later one with the same id replaced; tried again once they have
    // vanished from a poll.
    std::vector<std::string> mIgnoredDevicePaths;
    // The last enumeration failure logged, so that a failure that persists is logged once.
    std::optional<std::string> mLoggedEnumerationFailure;
};
