#pragma once

#include "sample_data/SampleData.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>
#include <vector>

namespace Tervan::Graph {

// A data collection's byte form read back in full and checked, held apart from every collection until it is restored
// into one (ReadStored and RestoreIfEmpty of the collections): the flag, the configuration, the chunks with their
// stored sample numbers, and the running count.
template <typename T>
struct StoredCollection {
    bool mHasSamplingConfiguration = false;
    SamplingConfiguration mSamplingConfiguration;
    std::vector<SampleData<T>> mChunks;
    uint64_t mRunningCount = 0;
};

// What RestoreIfEmpty of a collection did.
enum class RestoreOutcome {
    Restored,
    // Nothing changed: the collection holds samples (or did: its running count is above 0).
    HoldsSamples,
    // Nothing changed: the owner's input has delivered a sampling configuration, whose chunks a restore would re-time.
    InputConfigurationTaken,
};

} // namespace Tervan::Graph
