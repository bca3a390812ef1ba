#pragma once

#include "vantix_interface/settings/DeviceType.h"

#include <string>

// Keeps placeholder device data (PlaceholderDeviceData.h) away from real instruments. The USB transports ask it first
// when they are handed an instrument, before they open it: while placeholders are in place, the instrument is refused
// as one that cannot be opened, and the devices managers leave it alone until it is unplugged.
class PlaceholderDataGuard {
public:
    // While placeholder device data are in place and no test accepts emulated boards: writes one diagnostic line
    // naming the device type, its path and why it is refused, and throws RecoverableException. Otherwise nothing.
    static void RefuseInstrument(DeviceType type, const std::string& path);

    // For tests only: whether the instruments handed to the transports are emulated boards, which speak the
    // placeholder values and may be driven. Returns the previous setting.
    static bool AcceptEmulatedBoards(bool accept);
};
