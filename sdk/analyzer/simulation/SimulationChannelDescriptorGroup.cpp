/*
 * Stores descriptors by value in one list that copies of a group share, with all the room reserved
 * at the start. Add fills the next slot and hands out its address, AdvanceAll moves the channels
 * on together, and GetArray with GetCount exposes the slots as a plain array.
 */
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"

#include <string>
#include <vector>

#include "analyzer/detail/DiagnosticLines.h"
#include "analyzer/detail/SharedBlock.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"

namespace AnalyzerDetail {

struct SimulationChannelDescriptorList : SharedBlock {
    // With this room reserved, emplace_back does not reallocate as long as Add keeps to kCapacity.
    SimulationChannelDescriptorList() { mDescriptors.reserve(SimulationChannelDescriptorGroup::kCapacity); }

    std::vector<SimulationChannelDescriptor> mDescriptors;
};

} // namespace AnalyzerDetail

SimulationChannelDescriptorGroup::SimulationChannelDescriptorGroup()
    : mList(new AnalyzerDetail::SimulationChannelDescriptorList) {}

SimulationChannelDescriptorGroup::SimulationChannelDescriptorGroup(const SimulationChannelDescriptorGroup& other)
    : mList(AnalyzerDetail::Share(other.mList)) {}

SimulationChannelDescriptorGroup& SimulationChannelDescriptorGroup::operator=(
    const SimulationChannelDescriptorGroup& other) {
    // Afterwards both groups use one list, so a descriptor added through either shows in both.
    AnalyzerDetail::Reassign(mList, other.mList);
    return *this;
}

SimulationChannelDescriptorGroup::~SimulationChannelDescriptorGroup() {
    AnalyzerDetail::Release(mList);
}

SimulationChannelDescriptor* SimulationChannelDescriptorGroup::Add(Channel& channel,
                                                                   U32 sampleRate,
                                                                   BitState initialBitState) {
    std::vector<SimulationChannelDescriptor>& descriptors = mList->mDescriptors;
    // Growing past the reserved room would move the descriptors and leave the pointers handed out dangling.
    if (descriptors.size() >= kCapacity) {
        ANALYZER_DIAGNOSTIC_LINE("A simulation channel group holds at most " + std::to_string(kCapacity) +
                                 " descriptors; the descriptor for channel " + std::to_string(channel.mChannelIndex) +
                                 " was not added");
        return nullptr;
    }
    // The slot starts with the default level and rate; the setters below replace both.
    SimulationChannelDescriptor& descriptor = descriptors.emplace_back();
    descriptor.SetChannel(channel);
    descriptor.SetSampleRate(sampleRate);
    descriptor.SetInitialBitState(initialBitState);
    return &descriptor;
}

void SimulationChannelDescriptorGroup::AdvanceAll(U32 sampleCount) {
    // Each channel moves by the same number of samples whatever its own rate, so channels with
    // different rates cover different times.
    for (SimulationChannelDescriptor& descriptor : mList->mDescriptors) {
        descriptor.Advance(sampleCount);
    }
}

SimulationChannelDescriptor* SimulationChannelDescriptorGroup::GetArray() {
    // Check GetCount first: in an empty group this pointer must not be dereferenced.
    return mList->mDescriptors.data();
}

U32 SimulationChannelDescriptorGroup::GetCount() {
    return static_cast<U32>(mList->mDescriptors.size());
}
