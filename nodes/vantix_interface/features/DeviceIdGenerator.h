#pragma once

#include "vantix_interface/common/IntegerTypes.h"

class UsbDevice;

// A new permanent device id from the cryptographic random source: 64 random bits with bit 63 set, drawn again in the
// rare case that the high half comes out all ones (an erased EEPROM reads so, and the id would not count as stored).
// Ids of devices set up in the same second never depend on the clock. A failed draw throws RecoverableException.
U64 GenerateDeviceId(UsbDevice& randomSource);
