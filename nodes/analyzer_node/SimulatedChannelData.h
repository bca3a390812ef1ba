#pragma once

#include "sample_data/DigitalData.h"

#include <memory>

class SimulationChannelDescriptorData;

namespace Tervan::Graph {

// One block of a simulated channel as a DigitalData chunk, at the descriptor's sample rate: from the block-start
// sample, at the block-start level, to the generator's current sample, the level toggling at each recorded transition,
// so that consecutive blocks join without a gap. Transitions on one sample toggle once each (an even number cancels
// out), those on the block's first sample setting the chunk's first level; a transition before the previous one (the
// plug-in's data is not trusted) counts as at the previous one.
std::shared_ptr<DigitalData> MakeDigitalDataFromSimulationData(const SimulationChannelDescriptorData& data);

} // namespace Tervan::Graph
