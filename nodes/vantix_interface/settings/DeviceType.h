#pragma once

#include <cstdint>

// The device model as the driver layer knows it. The values cross into the devices manager's tables and into the
// capture interface node, which maps them onto the graph's own device type; values 2 and 8 have no model.
enum class DeviceType : int32_t {
    Vantix = 0,
    Vantix16 = 1,
    VantixStart = 3,
    Vantix4 = 4,
    Vantix8 = 5,
    VantixPro8 = 6,
    VantixPro16 = 7,
    UnprogrammedFx2 = 9,
    Unknown = 10,
    UnprogrammedFx3 = 11,
};

// True for the models built on the FX3 controller (USB 3.0, 32-bit RAM addresses); every other type has an FX2.
constexpr bool IsFx3DeviceType(DeviceType type) {
    return type == DeviceType::VantixPro8 || type == DeviceType::VantixPro16 || type == DeviceType::UnprogrammedFx3;
}

// The enumerator's name, for diagnostic lines.
constexpr const char* DeviceTypeName(DeviceType type) {
    switch (type) {
        case DeviceType::Vantix:
            return "Vantix";
        case DeviceType::Vantix16:
            return "Vantix16";
        case DeviceType::VantixStart:
            return "VantixStart";
        case DeviceType::Vantix4:
            return "Vantix4";
        case DeviceType::Vantix8:
            return "Vantix8";
        case DeviceType::VantixPro8:
            return "VantixPro8";
        case DeviceType::VantixPro16:
            return "VantixPro16";
        case DeviceType::UnprogrammedFx2:
            return "UnprogrammedFx2";
        case DeviceType::Unknown:
            return "Unknown";
        case DeviceType::UnprogrammedFx3:
            return "UnprogrammedFx3";
    }
    return "Unknown";
}
