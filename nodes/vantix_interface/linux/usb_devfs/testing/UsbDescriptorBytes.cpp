/*
 * Turns plain descriptions of a USB device into raw descriptor bytes, with 16-bit fields low byte
 * first. A device file is built from the device descriptor and then each configuration's set,
 * which nests interfaces, endpoints and their extra bytes in the order given. Counts and lengths
 * are derived from the lists, apart from an explicit configuration count, and values are not
 * validated.
 */
#include "vantix_interface/linux/usb_devfs/testing/UsbDescriptorBytes.h"

#include <set>

namespace UsbDevfsTesting {

namespace {

void Append16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void Append(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& more) {
    // Byte by byte: GCC 12 misreads a range insert here as out of bounds.
    for (uint8_t byte : more) {
        bytes.push_back(byte);
    }
}

} // namespace

std::vector<uint8_t> DeviceDescriptorBytes(const FakeDevice& device) {
    std::vector<uint8_t> bytes{18, 1};
    Append16(bytes, device.bcdUsb);
    bytes.insert(bytes.end(), {device.deviceClass, 0, 0, device.maxPacketSize0});
    Append16(bytes, device.vendor);
    Append16(bytes, device.product);
    Append16(bytes, device.bcdDevice);
    // A count of 0 or more is written as given, even when it differs from the list, so a test can
    // announce configurations that are absent.
    const int count =
        device.numConfigurations >= 0 ? device.numConfigurations : static_cast<int>(device.configurations.size());
    bytes.insert(bytes.end(), {1, 2, 3, static_cast<uint8_t>(count)});
    return bytes;
}

std::vector<uint8_t> ConfigurationBytes(const FakeConfiguration& configuration) {
    // A set, so alternate settings count once: interface numbers 0, 0 and 1 give bNumInterfaces 2.
    std::set<uint8_t> numbers;
    for (const FakeInterface& interface : configuration.interfaces) {
        numbers.insert(interface.number);
    }
    std::vector<uint8_t> bytes{9,
                               2,
                               0,
                               0,
                               static_cast<uint8_t>(numbers.size()),
                               configuration.value,
                               0,
                               configuration.attributes,
                               configuration.maxPower};
    Append(bytes, configuration.extra);
    for (const FakeInterface& interface : configuration.interfaces) {
        bytes.insert(bytes.end(),
                     {9, 4, interface.number, interface.alternate, static_cast<uint8_t>(interface.endpoints.size()),
                      interface.interfaceClass, 0, 0, 0});
        Append(bytes, interface.extra);
        for (const FakeEndpoint& endpoint : interface.endpoints) {
            bytes.insert(bytes.end(),
                         {static_cast<uint8_t>(endpoint.audio ? 9 : 7), 5, endpoint.address, endpoint.attributes});
            Append16(bytes, endpoint.maxPacketSize);
            bytes.push_back(endpoint.interval);
            if (endpoint.audio) {
                bytes.insert(bytes.end(), {endpoint.refresh, endpoint.synchAddress});
            }
            Append(bytes, endpoint.extra);
        }
    }
    // Fills the two zeros left in the header, now that the size is known: 25 bytes give 0x19,
    // 0x00, and 306 give 0x32, 0x01.
    bytes[2] = static_cast<uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
    return bytes;
}

std::vector<uint8_t> DeviceFileBytes(const FakeDevice& device) {
    std::vector<uint8_t> bytes = DeviceDescriptorBytes(device);
    for (const FakeConfiguration& configuration : device.configurations) {
        Append(bytes, ConfigurationBytes(configuration));
    }
    return bytes;
}

// The header overwrites the first two filler bytes, hence the minimum length of 2.
std::vector<uint8_t> ClassDescriptor(uint8_t type, uint8_t length) {
    std::vector<uint8_t> bytes(length, 0xA5);
    bytes[0] = length;
    bytes[1] = type;
    return bytes;
}

std::vector<uint8_t> StringDescriptorBytes(const std::u16string& text) {
    // The length byte has room for 126 code units (2 + 2 * 126 = 254); 127 would wrap it to 0.
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char16_t unit : text) {
        Append16(bytes, static_cast<uint16_t>(unit));
    }
    return bytes;
}

} // namespace UsbDevfsTesting
