#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tervan::Graph {

// The programming interfaces a node accepts from other nodes.
struct AcceptedApis {
    // The type names of the interfaces the node accepts (for example "Tervan::Graph::DigitalStoreApi").
    std::vector<std::string> mCompatibleTypes;
    // The highest interface index that a connection may name.
    uint64_t mHighestValidIndex = 0;
    // The interface indexes connected now. Signed, unlike a port's attached indexes.
    std::vector<int64_t> mConnectedIndexes;
};

} // namespace Tervan::Graph
