#pragma once

// Digital chunks for tests, built from runs or from levels sample by sample.

#include "graph/records/BitState.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace TestSupport {

// The chunk's own rate ratio; what reads a chunk in the graph takes the rate from the sampling configuration.
constexpr int64_t kDigitalChunkRate = 1'000'000;

// A chunk of runs of alternating level, the first of `firstLevel`.
inline std::shared_ptr<const Tervan::Graph::DigitalData> DigitalChunkOfRuns(Tervan::Digital::BitState firstLevel,
                                                                           const std::vector<uint64_t>& runs,
                                                                           int64_t rate = kDigitalChunkRate) {
    std::vector<uint8_t> bytes;
    for (const uint64_t run : runs) {
        Tervan::Digital::AppendRunLength(bytes, run);
    }
    auto* copy = new uint8_t[bytes.size() + 1];
    std::memcpy(copy, bytes.data(), bytes.size());
    Tervan::Digital::ByteArray array(copy, bytes.size(), [](const uint8_t* data, uint64_t) { delete[] data; });
    return Tervan::Graph::DigitalData::FromSampleSequence(
        Tervan::Digital::SampleSequence::Create(std::move(array), firstLevel, rate, 1));
}

// A chunk of the levels as maximal runs; a chunk without samples when there are none.
inline std::shared_ptr<const Tervan::Graph::DigitalData> DigitalChunkOfLevels(
    std::span<const Tervan::Digital::BitState> levels, int64_t rate = kDigitalChunkRate) {
    if (levels.empty()) {
        return std::make_shared<const Tervan::Graph::DigitalData>(nullptr, nullptr, rate, 1);
    }
    std::vector<uint64_t> runs;
    size_t runStart = 0;
    for (size_t i = 1; i <= levels.size(); ++i) {
        if (i == levels.size() || levels[i] != levels[i - 1]) {
            runs.push_back(i - runStart);
            runStart = i;
        }
    }
    return DigitalChunkOfRuns(levels.front(), runs, rate);
}

} // namespace TestSupport
