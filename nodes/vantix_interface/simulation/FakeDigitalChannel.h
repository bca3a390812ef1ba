#pragma once

#include "analyzer/channels/BitState.h"
#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/simulation/SimulatedTransitionList.h"

#include <cstddef>

// One digital channel of a simulated device, 16 samples per call packed into a word. The samples follow a list of
// transition sample numbers (a protocol analyzer's simulation of the channel) or, without a list, flip at random
// intervals of 2 to 32,768 samples. A flip at sample s makes sample s carry the new level.
//
// A transition that is due when it is met (one that repeats the previous sample number, or lies behind samples
// already produced because the list grew late) takes effect at the next sample produced, so the level always follows
// the count of transitions up to now and a late list never freezes the channel. Used by one thread at a time.
class FakeDigitalChannel {
public:
    FakeDigitalChannel(U32 channel, U32 sampleRate);

    U32 GetChannel() const { return mChannel; }
    // The capture's digital rate, kept for the owner.
    U32 GetSampleRate() const { return mSampleRate; }
    // The list to follow, not owned; null for random flips.
    void SetTransitions(const SimulatedTransitionList* transitions) { mTransitions = transitions; }
    // The level before the next sample (the descriptor's initial level).
    void SetBitState(BitState state) { mState = state; }

    // Fetches the next transition: the next list element, or a random one after the current position.
    void AdvanceToNextTransition();
    // The next 16 samples in the low 16 bits, the earliest in bit 15; all 32 bits set for a word that stays high.
    U32 GetNextWord();
    // The next `count` words as GetNextWord makes them, one after the other (random flips drawn in the same order),
    // each with its 16 samples in time order from bit 0, as the simulated stream carries them. Runs without a flip
    // cost a fill.
    void GetNextWordsInTimeOrder(U16* words, size_t count);
    // In random mode, how many of the next words come before the one that draws the next random flip (0 before the
    // first word); otherwise the largest U64, as following a list draws nothing.
    U64 WordsBeforeRandomDraw() const;

private:
    // Before each word: the first transition, or the next one of a list that has grown since.
    void FetchBeforeWord();

    U32 mChannel;
    U32 mSampleRate;
    U64 mPosition = 0;
    BitState mState = BitState::Low;
    U64 mNextTransition = 0;
    const SimulatedTransitionList* mTransitions = nullptr;
    U64 mIndex = 0;
    bool mExhausted = false;
    bool mFetched = false;
};
