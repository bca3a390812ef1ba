#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/simulation/FakeDigitalChannel.h"

#include <cstddef>
#include <vector>

// The words of a simulated capture's digital channels, made a block per channel at a time into a window, in an order
// that gives each channel the very words that asking the channels in stream order would: unit u of channel k (one
// stream word, `wordsPerUnit` of the channel's 16-bit words) is stream unit u x channels + k. The channels that follow
// a list depend on nothing but their list, which grows only between calls, so each makes its block at once. The
// random channels share their thread's random source, so the draws must come in stream order: they advance together
// to the next unit in which one of them draws, which that one then makes alone.
class FakeDigitalWords {
public:
    // The channels stay the caller's; their lists are set before the first word is made.
    FakeDigitalWords(std::vector<FakeDigitalChannel>& channels, U32 wordsPerUnit);

    // The window that the units made next land in: `units` units per channel from unit `firstUnit` of each channel.
    // Every unit before `firstUnit` has been made.
    void StartWindow(U64 firstUnit, size_t units);
    // Makes every unit before stream unit `end` that is not made yet; `end` lies within the window.
    void MakeUntil(U64 end);
    // Each channel's words in the window, samples in time order from bit 0.
    const U16* const* Words() const { return mPointers.data(); }

private:
    // How many units of `channel` come before stream unit `end`.
    U64 UnitsBefore(size_t channel, U64 end) const;
    // Makes the next `units` units of `channel`.
    void Make(size_t channel, U64 units);
    // Makes every unit of `channel` before stream unit `end` that is not made yet.
    void MakeBefore(size_t channel, U64 end);

    std::vector<FakeDigitalChannel>& mChannels;
    U32 mWordsPerUnit;
    std::vector<size_t> mListed;
    std::vector<size_t> mRandom;
    U64 mWindowFirst = 0;
    size_t mWindowWords = 0;
    std::vector<U64> mMade;
    std::vector<U16> mWords;
    std::vector<const U16*> mPointers;
};
