#include "analyzer_node/SimulatedChannelData.h"

#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "sample_data/ByteArray.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Tervan::Graph {

std::shared_ptr<DigitalData> MakeDigitalDataFromSimulationData(const SimulationChannelDescriptorData& data) {
    auto bytes = std::make_unique<std::vector<uint8_t>>();
    // Stretches of one level are joined into one run, so that the runs alternate as the encoding has them. A run is
    // written once the next one, of the other level, begins.
    std::optional<bool> firstHigh;
    bool runHigh = false;
    U64 runLength = 0;
    const auto addStretch = [&](U64 length, bool high) {
        if (length == 0) {
            return;
        }
        if (runLength > 0 && high == runHigh) {
            runLength += length;
            return;
        }
        if (runLength > 0) {
            Digital::AppendRunLength(*bytes, runLength);
        }
        if (!firstHigh) {
            firstHigh = high;
        }
        runHigh = high;
        runLength = length;
    };
    // Every transition toggles the level, those on the block's first sample and those that share a sample included;
    // one before the previous one (the plug-in's data is not trusted) counts as at the previous one.
    bool high = data.mBlockStartBitState == ::BitState::High;
    U64 previous = data.mBlockStartSampleNumber;
    for (const U64 transition : data.mTransitions) {
        if (transition > previous) {
            addStretch(transition - previous, high);
            previous = transition;
        }
        high = !high;
    }
    // Up to the generator's position: the next block starts there.
    if (data.mCurrentSampleNumber > previous) {
        addStretch(data.mCurrentSampleNumber - previous, high);
    }
    if (runLength > 0) {
        Digital::AppendRunLength(*bytes, runLength);
    }
    const uint8_t* first = bytes->data();
    const uint64_t size = bytes->size();
    Digital::ByteArray encoded(first, size,
                               [owned = std::shared_ptr<std::vector<uint8_t>>(std::move(bytes))](
                                   const uint8_t*, uint64_t) mutable { owned.reset(); });
    const Digital::BitState level = firstHigh.value_or(high) ? Digital::BitState::High : Digital::BitState::Low;
    return DigitalData::FromSampleSequence(
        Digital::SampleSequence::Create(std::move(encoded), level, static_cast<int64_t>(data.mSampleRate), 1));
}

} // namespace Tervan::Graph
