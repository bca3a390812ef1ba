#pragma once

#include "analyzer/channels/BitState.h"
#include "vantix_interface/simulation/SimulatedTransitionList.h"

#include <cstdint>

class SimulationChannelDescriptor;

// What a simulated device reads of one analyzer simulation descriptor. The view is read through the SDK in one unit of
// its own, since the SDK and the device layer name their integer types alike; it stays valid while the descriptor
// lives.
struct SimulationDescriptorView {
    uint64_t mDeviceId;
    uint32_t mChannelIndex;
    uint32_t mSampleRate;
    BitState mInitialBitState;
    // Every transition recorded since sample 0, at mSampleRate.
    const SimulatedTransitionList* mTransitions;
};

// The descriptor at `index` of a generator's array.
SimulationDescriptorView ViewSimulationDescriptor(SimulationChannelDescriptor* descriptors, uint32_t index);
