#pragma once

// The fixed-width integers of the device layer: everything that crosses the bus, a device register or the EEPROM has
// a width of its own. They are the analyzer SDK's own aliases, spelled the same way, so that code which reads the
// SDK's simulation descriptors can include both.
using U8 = unsigned char;
using U16 = unsigned short;
using U32 = unsigned int;
using U64 = unsigned long long;
using S8 = signed char;
using S16 = short;
using S32 = int;
using S64 = long long;

static_assert(sizeof(U8) == 1 && sizeof(U16) == 2 && sizeof(U32) == 4 && sizeof(U64) == 8);
