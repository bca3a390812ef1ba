#pragma once

// Fixed-width integer names of the SDK's interfaces. The 64-bit names are the long long types, which the settings
// archive's operators and the results' memory callback take.
using U8 = unsigned char;
using U16 = unsigned short;
using U32 = unsigned int;
using U64 = unsigned long long;
using S8 = signed char;
using S16 = short;
using S32 = int;
using S64 = long long;

static_assert(sizeof(U16) == 2 && sizeof(U32) == 4 && sizeof(U64) == 8, "the SDK's integer names have fixed widths");
