/*
 * Transposes an 8 x 8 bit matrix held in one word by spreading each byte's bits over the eight
 * result bytes through a shared table.
 */
#include "disaggregator_node/demux/BitTranspose.h"

namespace Tervan::Graph {

namespace {

std::array<uint64_t, 256> BuildSpreadTable() {
    std::array<uint64_t, 256> table{};
    for (uint32_t value = 0; value < 256; ++value) {
        uint64_t spread = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) {
            spread |= static_cast<uint64_t>((value >> bit) & 1U) << (8 * bit);
        }
        table[value] = spread;
    }
    return table;
}

} // namespace

const std::array<uint64_t, 256>& SpreadTable() {
    // A function-local static: several nodes may reach the first use at once.
    static const std::array<uint64_t, 256> table = BuildSpreadTable();
    return table;
}

uint64_t TransposeBits8x8(uint64_t word) {
    const auto& table = SpreadTable();
    uint64_t result = 0;
    for (uint32_t j = 0; j < 8; ++j) {
        // A table entry uses only bit 0 of each byte, so shifts of 0 to 7 never collide: byte 1 =
        // 0x05 gives 0x10001 << 1 = 0x20002.
        result |= table[(word >> (8 * j)) & 0xFF] << j;
    }
    return result;
}

} // namespace Tervan::Graph
