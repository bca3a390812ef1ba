#include "analyzer_node/SimulatedChannelData.h"

#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "sample_data/ByteArray.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"

#include <cstdint>
#include <vector>

namespace Tervan::Graph {

std::shared_ptr<DigitalData> MakeDigitalDataFromSimulationData(const SimulationChannelDescriptorData& data) {
    auto bytes = std::make_unique<std::vector<uint8_t>>();
    U64 previous = data.mBlockStartSampleNumber;
    for (const U64 transition : data.mTransitions) {
        if (transition > previous) {
            Digital::AppendRunLength(*bytes, transition - previous);
            previous = transition;
        }
    }
    const uint8_t* first = bytes->data();
    const uint64_t size = bytes->size();
    Digital::ByteArray encoded(first, size,
                               [owned = std::shared_ptr<std::vector<uint8_t>>(std::move(bytes))](
                                   const uint8_t*, uint64_t) mutable { owned.reset(); });
    const Digital::BitState level =
        data.mBlockStartBitState == ::BitState::High ? Digital::BitState::High : Digital::BitState::Low;
    return DigitalData::FromSampleSequence(
        Digital::SampleSequence::Create(std::move(encoded), level, static_cast<int64_t>(data.mSampleRate), 1));
}

} // namespace Tervan::Graph
