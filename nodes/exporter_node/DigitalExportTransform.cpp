/*
 * Reduces runs of equal level to the positions where the decimated signal changes. AddSamples
 * feeds the reader's runs to AddRun, which works out by arithmetic how many exported samples each
 * run holds instead of visiting them.
 */
#include "exporter_node/DigitalExportTransform.h"

#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

DigitalExportTransform::DigitalExportTransform(int64_t firstSample, int32_t factor)
    : mFactor(factor), mNextExported(firstSample) {
    if (factor < 1) {
        throw std::invalid_argument("DigitalExportTransform: the factor must be at least 1");
    }
}

void DigitalExportTransform::AddRun(int64_t end, Digital::BitState level, std::vector<int64_t>& transitions) {
    // The run holds the exported samples mNextExported, + factor, ... below its end.
    if (mNextExported >= end) {
        // A run lying wholly between two exported samples leaves no trace, not even in mLastLevel.
        return;
    }
    if (!mFirstLevel) {
        mFirstLevel = level;
    } else if (level != mLastLevel) {
        // mExported does not include this run yet, so it is the position of the run's first
        // exported sample.
        transitions.push_back(mExported);
    }
    mLastLevel = level;
    // Every sample is exported unless the export is decimated; the division is kept off that path.
    const int64_t count = mFactor == 1 ? end - mNextExported : (end - 1 - mNextExported) / mFactor + 1;
    // With factor 3, mNextExported 3 and end 10, the count is (10 - 1 - 3) / 3 + 1 = 3 for samples
    // 3, 6 and 9, and mNextExported moves to 12.
    mExported += count;
    mNextExported += count * mFactor;
}

void DigitalExportTransform::AddSamples(const DigitalDataCollection::Reader& reader,
                                        SampleInterval samples,
                                        std::vector<int64_t>& transitions) {
    reader.VisitRuns(samples, [&](int64_t end, Digital::BitState level) { AddRun(end, level, transitions); });
}

std::vector<int64_t> DigitalExportTransform::Transform(const std::vector<Digital::BitState>& samples, int64_t first) {
    std::vector<int64_t> transitions;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i] != samples[i - 1]) {
            transitions.push_back(first + static_cast<int64_t>(i));
        }
    }
    return transitions;
}

} // namespace Tervan::Graph
