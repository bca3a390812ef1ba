#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Builders of raw USB descriptors, for fake device files and scripted devices.
namespace UsbDevfsTesting {

struct FakeEndpoint {
    uint8_t address = 0x82;
    uint8_t attributes = 2; // bulk
    uint16_t maxPacketSize = 512;
    uint8_t interval = 0;
    bool audio = false; // the 9-byte form with bRefresh and bSynchAddress
    uint8_t refresh = 0;
    uint8_t synchAddress = 0;
    std::vector<uint8_t> extra; // descriptors that follow it
};

struct FakeInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0xFF;
    std::vector<FakeEndpoint> endpoints;
    std::vector<uint8_t> extra;
};

struct FakeConfiguration {
    uint8_t value = 1;
    uint8_t attributes = 0x80;
    uint8_t maxPower = 50;
    // Every alternate setting in order; bNumInterfaces counts their distinct interface numbers.
    std::vector<FakeInterface> interfaces;
    std::vector<uint8_t> extra; // descriptors between the configuration descriptor and its first interface
};

struct FakeDevice {
    uint16_t vendor = 0x1234;
    uint16_t product = 0x5678;
    uint16_t bcdDevice = 0x0100;
    uint16_t bcdUsb = 0x0200;
    uint8_t deviceClass = 0;
    uint8_t maxPacketSize0 = 64;
    int numConfigurations = -1; // -1: the number of configurations given
    std::vector<FakeConfiguration> configurations;
};

// The 18-byte device descriptor.
std::vector<uint8_t> DeviceDescriptorBytes(const FakeDevice& device);
// One configuration's whole descriptor set, with its total length filled in.
std::vector<uint8_t> ConfigurationBytes(const FakeConfiguration& configuration);
// What a usbfs device file holds: the device descriptor followed by every configuration's set.
std::vector<uint8_t> DeviceFileBytes(const FakeDevice& device);
// A class-specific descriptor of `length` bytes (at least 2).
std::vector<uint8_t> ClassDescriptor(uint8_t type, uint8_t length);
// A string descriptor of UTF-16 code units.
std::vector<uint8_t> StringDescriptorBytes(const std::u16string& text);

} // namespace UsbDevfsTesting
