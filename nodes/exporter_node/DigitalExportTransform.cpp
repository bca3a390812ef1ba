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
        return;
    }
    if (!mFirstLevel) {
        mFirstLevel = level;
    } else if (level != mLastLevel) {
        transitions.push_back(mExported);
    }
    mLastLevel = level;
    const int64_t count = (end - 1 - mNextExported) / mFactor + 1;
    mExported += count;
    mNextExported += count * mFactor;
}

void DigitalExportTransform::AddSamples(const DigitalDataCollection::Reader& reader,
                                        SampleInterval samples,
                                        std::vector<int64_t>& transitions) {
    using Reader = DigitalDataCollection::Reader;
    if (samples.mBegin >= samples.mEnd) {
        return;
    }
    Reader::Iterator position = reader.IteratorAt(samples.mBegin);
    const Reader::Iterator limit = reader.IteratorAt(samples.mEnd);
    auto level = *position;
    int64_t reached = samples.mBegin;
    while (reached < samples.mEnd) {
        position = Reader::FindNextEdge(std::move(position), limit, DigitalDataCollection::EdgeType::Either);
        reached = position.GetSampleNumber();
        AddRun(reached, level, transitions);
        level = level == Digital::BitState::Low ? Digital::BitState::High : Digital::BitState::Low;
    }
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
