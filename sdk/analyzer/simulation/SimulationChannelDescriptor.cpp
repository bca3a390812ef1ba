/*
 * Forwards each call to one heap block that the descriptor owns, so a copy gets its own block and
 * GetData exposes the live one. Set the initial level before building a signal, because that
 * discards the recorded transitions. After that, Advance moves the position and Transition records
 * a toggle wherever the position stands.
 */
#include "analyzer/simulation/SimulationChannelDescriptor.h"

#include "analyzer/simulation/SimulationChannelDescriptorData.h"

SimulationChannelDescriptor::SimulationChannelDescriptor() : mData(new SimulationChannelDescriptorData) {}

SimulationChannelDescriptor::SimulationChannelDescriptor(const SimulationChannelDescriptor& other)
    : mData(new SimulationChannelDescriptorData(*other.mData)) {}

// Assigns into the existing block instead of replacing it, so a pointer from GetData stays valid.
SimulationChannelDescriptor& SimulationChannelDescriptor::operator=(const SimulationChannelDescriptor& other) {
    *mData = *other.mData;
    return *this;
}

SimulationChannelDescriptor::~SimulationChannelDescriptor() {
    delete mData;
}

void SimulationChannelDescriptor::SetChannel(Channel& channel) {
    mData->mChannel = channel;
}

Channel SimulationChannelDescriptor::GetChannel() {
    return mData->mChannel;
}

void SimulationChannelDescriptor::SetSampleRate(U32 sampleRateHz) {
    mData->mSampleRate = sampleRateHz;
}

U32 SimulationChannelDescriptor::GetSampleRate() {
    return mData->mSampleRate;
}

void SimulationChannelDescriptor::SetInitialBitState(BitState initialBitState) {
    mData->SetInitialBitState(initialBitState);
}

BitState SimulationChannelDescriptor::GetInitialBitState() {
    return mData->mInitialBitState;
}

BitState SimulationChannelDescriptor::GetCurrentBitState() {
    return mData->mCurrentBitState;
}

U64 SimulationChannelDescriptor::GetCurrentSampleNumber() {
    return mData->mCurrentSampleNumber;
}

// Records nothing; the level simply lasts longer. The position is 64 bits wide, so repeated steps
// can pass the range of one U32 count.
void SimulationChannelDescriptor::Advance(U32 sampleCount) {
    mData->mCurrentSampleNumber += sampleCount;
}

void SimulationChannelDescriptor::Transition() {
    mData->Transition();
}

void SimulationChannelDescriptor::TransitionIfNeeded(BitState bitState) {
    // From low, asking for high twice records one transition, not two.
    if (bitState != mData->mCurrentBitState) {
        mData->Transition();
    }
}

void* SimulationChannelDescriptor::GetData() {
    return mData;
}
