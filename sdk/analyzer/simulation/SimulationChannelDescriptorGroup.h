#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"
#include "analyzer/channels/Channel.h"

class SimulationChannelDescriptor;

namespace AnalyzerDetail {
struct SimulationChannelDescriptorList;
} // namespace AnalyzerDetail

// An analyzer's simulated channels, contiguous in the order added, for BuildSimulationChannels to hand out. The room
// for them is fixed, so the array and every descriptor pointer stay valid for the group's life. Copies share the list.
class ANALYZER_EXPORT SimulationChannelDescriptorGroup {
public:
    // Descriptors a group holds at most.
    static constexpr U32 kCapacity = 128;

    SimulationChannelDescriptorGroup();
    SimulationChannelDescriptorGroup(const SimulationChannelDescriptorGroup& other);
    SimulationChannelDescriptorGroup& operator=(const SimulationChannelDescriptorGroup& other);
    ~SimulationChannelDescriptorGroup();

    // A new descriptor for the channel at the rate, starting at the level; null (with a diagnostic line) once the group
    // is full.
    SimulationChannelDescriptor* Add(Channel& channel, U32 sampleRate, BitState initialBitState);
    void AdvanceAll(U32 sampleCount);
    // The first descriptor; the others follow it.
    SimulationChannelDescriptor* GetArray();
    U32 GetCount();

private:
    AnalyzerDetail::SimulationChannelDescriptorList* mList;
};
