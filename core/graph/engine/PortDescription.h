#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tervan::Graph {

// One input or output port of a node, as its node state declares it.
struct PortDescription {
    // The number of indexes the port has; valid indexes are 0 to mLength - 1.
    uint64_t mLength = 0;
    // The type ids of the data records the port carries.
    std::vector<std::string> mSupportedDataTypes;
    // The indexes at which a pipe is attached, in the order they were connected.
    std::vector<uint64_t> mAttachedIndexes;

    // Every member equal; the vectors element by element, in order.
    friend bool operator==(const PortDescription& left, const PortDescription& right) = default;
};

} // namespace Tervan::Graph
