#pragma once

// The device the Linux transport's tests plug into a fake device tree: its address and the bulk endpoints of the
// instrument's firmware.

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/usb/UsbEndpoint.h"

namespace LinuxUsbTesting {

inline constexpr U8 kBus = 3;
inline constexpr U8 kDevnum = 12;
inline const UsbEndpoint kCommandOut(0x01, 512);
inline const UsbEndpoint kCommandIn(0x81, 512);
inline const UsbEndpoint kStreamIn(0x82, 512);

} // namespace LinuxUsbTesting
