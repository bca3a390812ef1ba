#include "vantix_interface/simulation/FakeDigitalChannel.h"

#include "vantix_interface/simulation/SimulationRandom.h"

namespace {

constexpr U64 kSamplesPerWord = 16;
constexpr U32 kAllHigh = 0xFFFF'FFFFu;

} // namespace

FakeDigitalChannel::FakeDigitalChannel(U32 channel, U32 sampleRate) : mChannel(channel), mSampleRate(sampleRate) {}

void FakeDigitalChannel::AdvanceToNextTransition() {
    mFetched = true;
    if (mTransitions == nullptr) {
        mNextTransition = mPosition + SimulationRandomFlipInterval();
        return;
    }
    if (mIndex < mTransitions->size()) {
        mNextTransition = (*mTransitions)[mIndex];
        ++mIndex;
        mExhausted = false;
    } else {
        mExhausted = true;
    }
}

U32 FakeDigitalChannel::GetNextWord() {
    if (!mFetched) {
        AdvanceToNextTransition();
    }
    // A list may have grown since the last call.
    if (mExhausted) {
        AdvanceToNextTransition();
    }
    if (mExhausted || mNextTransition >= mPosition + kSamplesPerWord) {
        mPosition += kSamplesPerWord;
        return mState == BitState::High ? kAllHigh : 0;
    }
    U32 word = 0;
    for (int bit = 15; bit >= 0; --bit) {
        while (!mExhausted && mNextTransition <= mPosition) {
            mState = ToggleBitState(mState);
            AdvanceToNextTransition();
        }
        if (mState == BitState::High) {
            word |= 1u << bit;
        }
        ++mPosition;
    }
    return word;
}
