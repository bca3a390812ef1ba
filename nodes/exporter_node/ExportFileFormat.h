#pragma once

// The raw export files: no header, no count, no padding, nothing but the values, each little-endian.
// - Digital: one unsigned 64-bit sample number per transition, in increasing order (8 bytes each).
// - Analog: one IEEE-754 single-precision value per exported sample (4 bytes each).
// The level before the first transition, the sample rate and the start time are not in the file; the export's result
// record carries them.

#include "tervan_base/platform/AtomicFileWriter.h"

#include <bit>
#include <cstdint>
#include <span>

namespace Tervan::Graph {

// The file holds the values as they lie in memory.
static_assert(std::endian::native == std::endian::little, "export files are little-endian");

inline void WriteRawTransitions(AtomicFileWriter& file, std::span<const int64_t> transitions) {
    file.Write(transitions.data(), transitions.size_bytes());
}

inline void WriteRawValues(AtomicFileWriter& file, std::span<const float> values) {
    file.Write(values.data(), values.size_bytes());
}

} // namespace Tervan::Graph
