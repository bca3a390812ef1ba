#pragma once

#include <array>
#include <cstdint>

namespace Tervan::Graph {

// 256 entries: entry v has bit 8j set for every bit j set in v (bit 0 stays, bit 1 becomes bit 8, ..., bit 7 becomes
// bit 56), every other bit clear. Built once, on first use, and shared by every node of the process.
const std::array<uint64_t, 256>& SpreadTable();

// The 8 x 8 bit matrix transpose: byte k of the result holds, in bit j, bit k of byte j of `word` (bytes numbered from
// the least significant). Eight look-ups into SpreadTable instead of 64 single-bit moves.
uint64_t TransposeBits8x8(uint64_t word);

} // namespace Tervan::Graph
