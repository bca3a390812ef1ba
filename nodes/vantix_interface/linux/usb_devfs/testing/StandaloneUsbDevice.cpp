/*
 * Fills a zeroed bus and device record and links the device to its bus.
 */
#include "vantix_interface/linux/usb_devfs/testing/StandaloneUsbDevice.h"

#include <cstdio>

namespace UsbDevfsTesting {

StandaloneUsbDevice::StandaloneUsbDevice(const std::string& bus, const std::string& file)
    : mBus(std::make_unique<struct usb_bus>()), mDevice(std::make_unique<struct usb_device>()) {
    std::snprintf(mBus->dirname, sizeof(mBus->dirname), "%s", bus.c_str());
    std::snprintf(mDevice->filename, sizeof(mDevice->filename), "%s", file.c_str());
    mDevice->bus = mBus.get();
}

StandaloneUsbDevice::~StandaloneUsbDevice() {
    // The device record still exists here; the members are destroyed after this body.
    usb_destroy_configuration(mDevice.get());
}

} // namespace UsbDevfsTesting
