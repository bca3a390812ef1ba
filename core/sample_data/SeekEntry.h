#pragma once

#include "graph/records/BitState.h"

#include <cstdint>

namespace Tervan::Digital {

// One entry of a sequence's seek index: where an element starts, in samples and in bytes, and the level of its first
// sample, so that decoding can begin there.
struct SeekEntry {
    uint64_t mFirstSample = 0;
    uint64_t mBytePosition = 0;
    BitState mLevel = BitState_impl::Low;

    friend bool operator==(const SeekEntry&, const SeekEntry&) = default;
};

} // namespace Tervan::Digital
