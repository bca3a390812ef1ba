// Reads the SDK's descriptors. This unit includes the SDK's headers and none of the device layer's integer names.
#include "vantix_interface/simulation/SimulationDescriptorView.h"

#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(SimulationChannelDescriptorData::mTransitions), SimulatedTransitionList>,
              "simulated devices read the descriptors' transition lists in place");

SimulationDescriptorView ViewSimulationDescriptor(SimulationChannelDescriptor* descriptors, uint32_t index) {
    SimulationChannelDescriptor& descriptor = descriptors[index];
    const auto* data = static_cast<const SimulationChannelDescriptorData*>(descriptor.GetData());
    const Channel channel = descriptor.GetChannel();
    return {channel.mDeviceId, channel.mChannelIndex, descriptor.GetSampleRate(), descriptor.GetInitialBitState(),
            &data->mTransitions};
}
