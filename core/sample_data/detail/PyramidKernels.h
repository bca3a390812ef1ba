#pragma once

#include "sample_data/MinMax.h"

#include <cstdint>
#include <vector>

namespace Tervan::Graph::Detail {

// The two loops that build a min/max pyramid, in the variants this processor can run. Every variant gives exactly
// the same entries; the vector ones only go faster.
struct PyramidKernels {
    const char* mName;
    // out[g] = {min, max} of samples[16g] ... samples[16g + 15], for g < groupCount.
    void (*mGroupMinMax)(const int16_t* samples, uint64_t groupCount, MinMax* out);
    // out[i] = in[2i] merged with in[2i + 1], for i < outCount.
    void (*mMergePairs)(const MinMax* in, uint64_t outCount, MinMax* out);
};

// The fastest variant the processor supports, chosen once.
const PyramidKernels& GetPyramidKernels();

// Every variant the processor supports, plain loops first; for tests that compare them.
std::vector<const PyramidKernels*> GetSupportedPyramidKernels();

} // namespace Tervan::Graph::Detail
