#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tervan::Graph {

// The output vectors of one block of raw bytes, by channel number: a demultiplexer fills the slots of the channels its
// layout carries and leaves every other slot empty. The node shares each vector into one record without copying it.
struct ChannelVectors {
    static constexpr size_t kChannelCount = 16;

    // Packed digital samples, 8 per byte in time order, the earliest in bit 0 (the 16-channel and mixed layouts copy
    // the device's words as they come).
    std::array<std::shared_ptr<std::vector<uint8_t>>, kChannelCount> mDigital;
    // One sample per element, in time order.
    std::array<std::shared_ptr<std::vector<int16_t>>, kChannelCount> mAnalog;
};

} // namespace Tervan::Graph
