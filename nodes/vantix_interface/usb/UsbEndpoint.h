#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// A bulk endpoint of a device: its address (bit 7 set for IN, device to host) and its maximum packet size.
class UsbEndpoint {
public:
    UsbEndpoint() = default;
    UsbEndpoint(U8 address, U16 maxPacketSize) : mAddress(address), mMaxPacketSize(maxPacketSize) {}

    U8 GetAddress() const { return mAddress; }
    U16 GetMaxPacketSize() const { return mMaxPacketSize; }
    bool IsIn() const { return (mAddress & 0x80) != 0; }
    bool IsOut() const { return !IsIn(); }

    friend bool operator==(const UsbEndpoint&, const UsbEndpoint&) = default;

private:
    U8 mAddress = 0;
    U16 mMaxPacketSize = 0;
};
