#pragma once

#include "sample_data/DigitalData.h"

#include <memory>

class SimulationChannelDescriptorData;

namespace Tervan::Graph {

// One block of a simulated channel as a DigitalData chunk: runs from the block-start sample to each recorded
// transition in turn, starting at the block-start level, at the descriptor's sample rate. The stretch after the last
// transition belongs to the next block. A transition before the previous one (the plug-in's data is not trusted)
// adds no run.
std::shared_ptr<DigitalData> MakeDigitalDataFromSimulationData(const SimulationChannelDescriptorData& data);

} // namespace Tervan::Graph
