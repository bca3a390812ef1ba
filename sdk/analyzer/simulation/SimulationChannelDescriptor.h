#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"
#include "analyzer/channels/Channel.h"

class SimulationChannelDescriptorData;

// A simulated channel that an analyzer builds: a level that toggles at recorded sample numbers. It starts low at
// sample 0 with 100000 samples per second.
class ANALYZER_EXPORT SimulationChannelDescriptor {
public:
    SimulationChannelDescriptor();
    // Copies are whole, each with a data block of its own.
    SimulationChannelDescriptor(const SimulationChannelDescriptor& other);
    SimulationChannelDescriptor& operator=(const SimulationChannelDescriptor& other);
    ~SimulationChannelDescriptor();

    void SetChannel(Channel& channel);
    Channel GetChannel();
    void SetSampleRate(U32 sampleRateHz);
    U32 GetSampleRate();
    // Restarts at sample 0 with the level and no transitions.
    void SetInitialBitState(BitState initialBitState);
    BitState GetInitialBitState();
    BitState GetCurrentBitState();
    U64 GetCurrentSampleNumber();

    void Advance(U32 sampleCount);
    // Records a level change at the current sample.
    void Transition();
    // Records a level change when `bitState` differs from the current level.
    void TransitionIfNeeded(BitState bitState);

    // The SimulationChannelDescriptorData, for consumers; valid as long as this descriptor lives.
    void* GetData();

private:
    SimulationChannelDescriptorData* mData;
};
