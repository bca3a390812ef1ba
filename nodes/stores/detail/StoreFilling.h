#pragma once

#include "sample_data/AnalogData.h"
#include "sample_data/DigitalData.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Tervan::Graph::Detail {

// Chunks a store makes itself: what fills its time line where a capture's stream lacks samples, and a chunk without
// the samples that lie where the store holds samples already.

// `count` samples of `value`, in chunks of at most kFillChunkSamples.
inline constexpr int64_t kFillChunkSamples = int64_t{1} << 24;

inline std::vector<std::shared_ptr<const AnalogData>> AnalogFilling(int16_t value, int64_t count) {
    std::vector<std::shared_ptr<const AnalogData>> chunks;
    for (int64_t left = count; left > 0;) {
        const int64_t size = std::min(left, kFillChunkSamples);
        chunks.push_back(std::make_shared<const AnalogData>(
            std::make_shared<const std::vector<int16_t>>(static_cast<size_t>(size), value)));
        left -= size;
    }
    return chunks;
}

// A sequence of runs of the given lengths, alternating level from `first`, at the ratio given.
inline std::shared_ptr<const DigitalData> DigitalRuns(Digital::BitState first,
                                                      const std::vector<uint64_t>& runs,
                                                      std::pair<int64_t, int64_t> ratio) {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    for (const uint64_t run : runs) {
        Digital::AppendRunLength(*bytes, run);
    }
    const uint8_t* data = bytes->data();
    const uint64_t size = bytes->size();
    Digital::ByteArray encoded(data, size, [owned = std::move(bytes)](const uint8_t*, uint64_t) mutable {
        owned.reset();
    });
    return DigitalData::FromSampleSequence(
        Digital::SampleSequence::Create(std::move(encoded), first, ratio.first, ratio.second));
}

// `count` samples at `level`, in one run.
inline std::vector<std::shared_ptr<const DigitalData>> DigitalFilling(Digital::BitState level,
                                                                      int64_t count,
                                                                      std::pair<int64_t, int64_t> ratio) {
    if (count <= 0) {
        return {};
    }
    return {DigitalRuns(level, {static_cast<uint64_t>(count)}, ratio)};
}

inline std::shared_ptr<const AnalogData> WithoutFirst(const AnalogData& chunk, uint64_t count) {
    const auto samples = chunk.GetSamples();
    return std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(
        samples.begin() + static_cast<std::ptrdiff_t>(count), samples.end()));
}

inline std::shared_ptr<const DigitalData> WithoutFirst(const DigitalData& chunk, uint64_t count) {
    const uint64_t total = chunk.GetSampleCount();
    auto iterator = chunk.IteratorAt(count);
    const Digital::BitState first = iterator->GetState();
    std::vector<uint64_t> runs;
    uint64_t start = count;
    while (start < total) {
        iterator->FindNextEdge(2);
        const uint64_t end = iterator->AtEnd() ? total : iterator->GetSampleNumber();
        runs.push_back(end - start);
        start = end;
    }
    return DigitalRuns(first, runs, chunk.GetRatio());
}

} // namespace Tervan::Graph::Detail
