#pragma once

#include <cstdint>

// The radix in which the host asks for a frame's text.
enum class DisplayBase : int32_t { Binary = 0, Decimal = 1, Hexadecimal = 2, Ascii = 3, AsciiHex = 4 };
