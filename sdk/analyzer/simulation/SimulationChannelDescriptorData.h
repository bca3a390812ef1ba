#pragma once

#include <vector>

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"
#include "analyzer/channels/Channel.h"

// One simulated channel's level changes. Consumers (the analyzer host, simulated devices) read the fields directly:
// from the block-start sample on the level is the block-start state, and it toggles at each recorded transition
// (absolute sample numbers at the descriptor's rate, ascending). ClearTransitions starts the next block where this one
// ended.
class ANALYZER_EXPORT SimulationChannelDescriptorData {
public:
    static constexpr U32 initial_sample_rate = 100000;

    SimulationChannelDescriptorData();
    // Copies are whole: channel, states, samples, rate and transitions.
    SimulationChannelDescriptorData(const SimulationChannelDescriptorData& other);
    SimulationChannelDescriptorData& operator=(const SimulationChannelDescriptorData& other);
    ~SimulationChannelDescriptorData();

    // Restarts at sample 0 with the level and no transitions; the block-start sample is kept.
    void SetInitialBitState(BitState initialBitState);
    // Records a level change at the current sample.
    void Transition();
    // Empties the transitions and starts the next block at the current sample and state.
    void ClearTransitions();

    Channel mChannel;
    BitState mInitialBitState = BitState::Low;
    BitState mCurrentBitState = BitState::Low;
    BitState mBlockStartBitState = BitState::Low;
    U64 mCurrentSampleNumber = 0;
    std::vector<U64> mTransitions;
    U32 mSampleRate = initial_sample_rate;
    U64 mBlockStartSampleNumber = 0;
};
