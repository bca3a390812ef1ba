/*
 * Keeps level, position and transitions in step, so that toggling the block-start state once per
 * recorded transition gives the current state.
 */
#include "analyzer/simulation/SimulationChannelDescriptorData.h"

SimulationChannelDescriptorData::SimulationChannelDescriptorData() = default;

SimulationChannelDescriptorData::SimulationChannelDescriptorData(const SimulationChannelDescriptorData& other) =
    default;

SimulationChannelDescriptorData& SimulationChannelDescriptorData::operator=(
    const SimulationChannelDescriptorData& other) = default;

SimulationChannelDescriptorData::~SimulationChannelDescriptorData() = default;

void SimulationChannelDescriptorData::SetInitialBitState(BitState initialBitState) {
    mInitialBitState = initialBitState;
    mCurrentBitState = initialBitState;
    // Consumers count toggles from this state, so it must follow the new level.
    mBlockStartBitState = initialBitState;
    mCurrentSampleNumber = 0;
    mTransitions.clear();
}

void SimulationChannelDescriptorData::Transition() {
    // From low, toggles at samples 3 and 8 leave {3, 8} and a low level.
    mTransitions.push_back(mCurrentSampleNumber);
    mCurrentBitState = ToggleBitState(mCurrentBitState);
}

void SimulationChannelDescriptorData::ClearTransitions() {
    mTransitions.clear();
    // After an odd number of transitions the next block starts at the opposite level.
    mBlockStartBitState = mCurrentBitState;
    mBlockStartSampleNumber = mCurrentSampleNumber;
}
