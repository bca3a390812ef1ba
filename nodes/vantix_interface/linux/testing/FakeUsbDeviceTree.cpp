/*
 * Keeps two views of an emulated USB device in step: a descriptor file in a temporary directory,
 * which bus scans list, and a scripted device in the backend, which answers requests. Plugging
 * creates both from the same descriptor bytes, and unplugging takes both away. Changes made
 * directly by the tree's methods hold the USB layer's mutex, which a lookup also holds while it
 * rescans and walks the resulting lists.
 */
#include "vantix_interface/linux/testing/FakeUsbDeviceTree.h"

#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace LinuxUsbTesting {

namespace {

std::string ThreeDigits(uint8_t number) {
    // Three digits and the terminator fill the buffer exactly, as a uint8_t ends at 255; 7 becomes
    // "007".
    char text[4];
    std::snprintf(text, sizeof(text), "%03u", static_cast<unsigned>(number));
    return text;
}

void WriteDeviceFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    // The bus directory is made on demand, so a bus other than 1 appears with its first device.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

FakeUsbDeviceTree::FakeUsbDeviceTree() {
    std::filesystem::create_directories(mDirectory / "001");
    ::setenv("USB_DEVFS_PATH", mDirectory.Path().c_str(), 1);
    // The reset comes after the variable is set, so the layer starts afresh with this tree's path
    // already in place.
    UsbDevfsState::Reset();
}

FakeUsbDeviceTree::~FakeUsbDeviceTree() {
    // Runs in the destructor's body, while the backend and the directory, both members, still
    // exist.
    UsbDevfsState::Reset();
    ::unsetenv("USB_DEVFS_PATH");
}

std::filesystem::path FakeUsbDeviceTree::FilePath(uint8_t bus, uint8_t devnum) const {
    return mDirectory / ThreeDigits(bus) / ThreeDigits(devnum);
}

UsbDevfsTesting::ScriptedUsbDevice& FakeUsbDeviceTree::Plug(uint8_t bus,
                                                            uint8_t devnum,
                                                            const UsbDevfsTesting::FakeDevice& device) {
    const std::vector<uint8_t> bytes = UsbDevfsTesting::DeviceFileBytes(device);
    // A scan running on another thread sees the device whole, file and script, or not at all.
    std::lock_guard layerLock(UsbDevfsState::Mutex());
    WriteDeviceFile(FilePath(bus, devnum), bytes);
    return AddScript(bus, devnum, bytes);
}

FakeUsbDeviceTree::ReEnumeration FakeUsbDeviceTree::PlugReEnumerated(uint8_t bus,
                                                                     uint8_t from,
                                                                     uint8_t to,
                                                                     const UsbDevfsTesting::FakeDevice& device) {
    std::vector<uint8_t> bytes = UsbDevfsTesting::DeviceFileBytes(device);
    std::lock_guard layerLock(UsbDevfsState::Mutex());
    // The bytes are copied into the script here, before the closure below takes them over by move.
    UsbDevfsTesting::ScriptedUsbDevice& script = AddScript(bus, to, bytes);
    // The closure owns its paths and bytes and takes no lock. Removing the old file first keeps
    // the two numbers from being listed together.
    return {script, [leaving = FilePath(bus, from), arriving = FilePath(bus, to), bytes = std::move(bytes)] {
                std::filesystem::remove(leaving);
                WriteDeviceFile(arriving, bytes);
            }};
}

// Callers hold the layer's mutex. Using a number again makes the map point to the newer script.
UsbDevfsTesting::ScriptedUsbDevice& FakeUsbDeviceTree::AddScript(uint8_t bus,
                                                                 uint8_t devnum,
                                                                 const std::vector<uint8_t>& bytes) {
    UsbDevfsTesting::ScriptedUsbDevice& scripted = mBackend.AddDevice(ThreeDigits(bus), ThreeDigits(devnum));
    scripted.SetDevnum(devnum);
    scripted.SetDescriptors(bytes);
    mPlugged[{bus, devnum}] = &scripted;
    return scripted;
}

void FakeUsbDeviceTree::Unplug(uint8_t bus, uint8_t devnum) {
    std::lock_guard layerLock(UsbDevfsState::Mutex());
    // Removing a file that is already gone is no error, so unplugging twice, or after a
    // re-enumeration has moved the file, is harmless.
    std::filesystem::remove(FilePath(bus, devnum));
    if (const auto plugged = mPlugged.find({bus, devnum}); plugged != mPlugged.end()) {
        plugged->second->Unplug();
        // Drops only the pointer; references handed out by Plug are not affected by this erase.
        mPlugged.erase(plugged);
    }
}

struct usb_device* FakeUsbDeviceTree::Find(uint8_t bus, uint8_t devnum) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    usb_init();
    // Buses must be found before devices, since the device search goes through the known buses.
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* entry = usb_get_busses(); entry != nullptr; entry = entry->next) {
        if (entry->location != bus) {
            continue;
        }
        for (struct usb_device* device = entry->devices; device != nullptr; device = device->next) {
            if (device->devnum == devnum) {
                return device;
            }
        }
    }
    return nullptr;
}

// An empty endpoint list still yields one configuration with one interface, which then has no
// endpoints.
UsbDevfsTesting::FakeDevice CaptureDeviceDescriptors(uint16_t vendor,
                                                     uint16_t product,
                                                     const std::vector<UsbEndpoint>& endpoints) {
    UsbDevfsTesting::FakeDevice device;
    device.vendor = vendor;
    device.product = product;
    UsbDevfsTesting::FakeInterface interface;
    for (const UsbEndpoint& endpoint : endpoints) {
        UsbDevfsTesting::FakeEndpoint descriptor;
        descriptor.address = endpoint.GetAddress();
        descriptor.maxPacketSize = endpoint.GetMaxPacketSize();
        interface.endpoints.push_back(descriptor);
    }
    UsbDevfsTesting::FakeConfiguration configuration;
    configuration.interfaces = {interface};
    device.configurations = {configuration};
    return device;
}

} // namespace LinuxUsbTesting
