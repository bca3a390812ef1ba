#include "vantix_interface/simulation/FakeDigitalChannel.h"

#include "vantix_interface/simulation/SimulationRandom.h"

#include <algorithm>
#include <limits>

namespace {

constexpr U64 kSamplesPerWord = 16;
constexpr U32 kAllHigh = 0xFFFF'FFFFu;

// A word's samples from bit 15 (earliest) down, turned round to run from bit 0 up.
U16 InTimeOrder(U32 word) {
    U32 value = word & 0xFFFF;
    value = ((value & 0x5555) << 1) | ((value >> 1) & 0x5555);
    value = ((value & 0x3333) << 2) | ((value >> 2) & 0x3333);
    value = ((value & 0x0F0F) << 4) | ((value >> 4) & 0x0F0F);
    value = ((value & 0x00FF) << 8) | ((value >> 8) & 0x00FF);
    return static_cast<U16>(value);
}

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

void FakeDigitalChannel::FetchBeforeWord() {
    if (!mFetched) {
        AdvanceToNextTransition();
    }
    // A list may have grown since the last call.
    if (mExhausted) {
        AdvanceToNextTransition();
    }
}

U32 FakeDigitalChannel::GetNextWord() {
    FetchBeforeWord();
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

void FakeDigitalChannel::GetNextWordsInTimeOrder(U16* words, size_t count) {
    size_t done = 0;
    while (done < count) {
        FetchBeforeWord();
        // The words before the next flip are constant; an exhausted list stays so until it grows, which it cannot
        // while this runs.
        U64 constant = count - done;
        if (!mExhausted) {
            constant = mNextTransition >= mPosition + kSamplesPerWord
                           ? std::min<U64>(constant, (mNextTransition - mPosition) / kSamplesPerWord)
                           : 0;
        }
        if (constant > 0) {
            std::fill_n(words + done, constant, mState == BitState::High ? U16{0xFFFF} : U16{0});
            mPosition += constant * kSamplesPerWord;
            done += constant;
            continue;
        }
        words[done++] = InTimeOrder(GetNextWord());
    }
}

U64 FakeDigitalChannel::WordsBeforeRandomDraw() const {
    if (mTransitions != nullptr) {
        return std::numeric_limits<U64>::max();
    }
    if (!mFetched) {
        return 0;
    }
    // Random flips lie ahead of the position once a word is done.
    return mNextTransition > mPosition ? (mNextTransition - mPosition) / kSamplesPerWord : 0;
}
