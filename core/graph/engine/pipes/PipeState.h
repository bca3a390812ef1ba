#pragma once

#include <cstdint>

namespace Tervan::Graph {

// The pipe of one input port at one moment, as the pipe dock hands it to its kernel.
struct PipeState {
    // The pipe holds at least one record.
    bool hasData = false;
    // The bytes queued in the pipe: the sum of the memory footprints of the records it holds.
    uint64_t byteCount = 0;
};

} // namespace Tervan::Graph
