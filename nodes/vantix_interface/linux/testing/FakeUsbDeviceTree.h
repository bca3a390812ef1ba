#pragma once

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/UsbDescriptorBytes.h"
#include "vantix_interface/usb/UsbEndpoint.h"

#include "support/TempDirectory.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace LinuxUsbTesting {

// A USB device tree for the tests of the Linux transport: device files are regular files holding their descriptors,
// in a temporary directory that USB_DEVFS_PATH names while the tree lives, and a scripted usbfs answers their
// requests. Bus 1 always exists, so the layer never falls back to the machine's own tree. The layer's state is reset
// on construction and destruction.
class FakeUsbDeviceTree {
public:
    FakeUsbDeviceTree();
    ~FakeUsbDeviceTree();
    FakeUsbDeviceTree(const FakeUsbDeviceTree&) = delete;
    FakeUsbDeviceTree& operator=(const FakeUsbDeviceTree&) = delete;

    // The device file "<bus>/<devnum>" (three digits each) with the descriptors of `device`, and its script. Plugging
    // and unplugging hold the USB layer's lock, as the scans do, so that a scan on another thread sees whole devices.
    UsbDevfsTesting::ScriptedUsbDevice& Plug(uint8_t bus, uint8_t devnum, const UsbDevfsTesting::FakeDevice& device);
    // Removes the device file; its script fails every later request, as a device that has left the bus does.
    void Unplug(uint8_t bus, uint8_t devnum);

    // A device that re-enumerates under a new number: the script of `to` is plugged now, but no scan sees it until
    // `mRun` swaps the files, `from`'s out and `to`'s in. `mRun` touches nothing but the two files, so a script of
    // `from` may run it: the device leaves the bus from inside its own request, as a controller starting its program
    // does, and no scan can find it half gone.
    struct ReEnumeration {
        UsbDevfsTesting::ScriptedUsbDevice& mComesBackAs;
        std::function<void()> mRun;
    };
    ReEnumeration PlugReEnumerated(uint8_t bus, uint8_t from, uint8_t to, const UsbDevfsTesting::FakeDevice& device);

    // Rescans the tree and returns the record of the device file, or null. The record lives until the next scan.
    struct usb_device* Find(uint8_t bus, uint8_t devnum);

    UsbDevfsTesting::ScriptedUsbBackend& Backend() { return mBackend; }

private:
    std::filesystem::path FilePath(uint8_t bus, uint8_t devnum) const;
    UsbDevfsTesting::ScriptedUsbDevice& AddScript(uint8_t bus, uint8_t devnum, const std::vector<uint8_t>& bytes);

    TestSupport::TempDirectory mDirectory;
    UsbDevfsTesting::ScriptedUsbBackend mBackend;
    // The script of the device plugged last under each bus and device number.
    std::map<std::pair<uint8_t, uint8_t>, UsbDevfsTesting::ScriptedUsbDevice*> mPlugged;
};

// The descriptors of a capture device: one configuration whose one interface holds `endpoints` as bulk endpoints.
UsbDevfsTesting::FakeDevice CaptureDeviceDescriptors(uint16_t vendor,
                                                     uint16_t product,
                                                     const std::vector<UsbEndpoint>& endpoints);

} // namespace LinuxUsbTesting
