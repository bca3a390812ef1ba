#pragma once

#include <cstdint>

// The fixed-width integers of the device layer: everything that crosses the bus, a device register or the EEPROM has
// a width of its own.
using U8 = uint8_t;
using U16 = uint16_t;
using U32 = uint32_t;
using U64 = uint64_t;
