#pragma once

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"

#include <memory>
#include <string>

namespace UsbDevfsTesting {

// A bus and a device record made by hand, outside the layer's bus list: enough to open a scripted device without
// enumerating a device tree.
class StandaloneUsbDevice {
public:
    StandaloneUsbDevice(const std::string& bus, const std::string& file);
    ~StandaloneUsbDevice();
    StandaloneUsbDevice(const StandaloneUsbDevice&) = delete;
    StandaloneUsbDevice& operator=(const StandaloneUsbDevice&) = delete;

    struct usb_device* Record() {
        return mDevice.get();
    }

    // Opens it; null when usb_open fails.
    usb_dev_handle* Open() { return usb_open(mDevice.get()); }

private:
    std::unique_ptr<struct usb_bus> mBus;
    std::unique_ptr<struct usb_device> mDevice;
};

} // namespace UsbDevfsTesting
