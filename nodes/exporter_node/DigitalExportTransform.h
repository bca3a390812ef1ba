#pragma once

#include "graph/records/BitState.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "tervan_base/time/SampleInterval.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Tervan::Graph {

// Turns the digital samples of an export into its transitions: the positions, counted from 0 at the first exported
// sample, at which the level of the exported samples changes. The exported samples are every factor-th sample from
// the export's first sample on (factor 1 exports every sample), so a transition numbered t lies at sample
// first + t * factor.
//
// Samples arrive in order and without gaps, as runs of one level, over any number of calls: the transform carries the
// decimation phase and the last exported level from call to call, so the result does not depend on how the samples
// are split, and only the transitions are kept, never the samples.
class DigitalExportTransform {
public:
    // The export starts at sample `firstSample`; `factor` must be at least 1.
    DigitalExportTransform(int64_t firstSample, int32_t factor);

    // The samples from where the previous run ended (the first sample at the start) up to `end`, all at `level`.
    // Appends the transitions they bring to `transitions`.
    void AddRun(int64_t end, Digital::BitState level, std::vector<int64_t>& transitions);
    // The samples `samples` of `reader`, run by run (see DigitalDataCollection::Reader::VisitRuns); they must lie
    // inside the reader's samples (std::range_error "Out of range" otherwise) and continue those added before.
    void AddSamples(const DigitalDataCollection::Reader& reader,
                    SampleInterval samples,
                    std::vector<int64_t>& transitions);

    // The number of samples exported so far.
    int64_t GetExportedCount() const { return mExported; }
    // The level of the first exported sample; unset before it.
    std::optional<Digital::BitState> GetFirstLevel() const { return mFirstLevel; }

    // The transform over samples already decimated and held in memory: first + i for every i >= 1 where samples[i]
    // differs from samples[i - 1]. The reference the streaming form above agrees with.
    static std::vector<int64_t> Transform(const std::vector<Digital::BitState>& samples, int64_t first);

private:
    int64_t mFactor;
    // The sample number of the next sample to export.
    int64_t mNextExported;
    int64_t mExported = 0;
    std::optional<Digital::BitState> mFirstLevel;
    Digital::BitState mLastLevel = Digital::BitState::Low;
};

} // namespace Tervan::Graph
