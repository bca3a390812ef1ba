/*
 * Fills a window of per-channel word blocks while keeping random draws in stream order.
 * StartWindow lays out the blocks, then MakeUntil fills them through MakeBefore and Make. The
 * count of units made per channel runs on across windows, so a window's first unit must not lie
 * beyond what a channel has already made.
 */
#include "vantix_interface/simulation/FakeDigitalWords.h"

#include "tervan_base/diagnostics/Assert.h"

#include <limits>

FakeDigitalWords::FakeDigitalWords(std::vector<FakeDigitalChannel>& channels, U32 wordsPerUnit)
    : mChannels(channels), mWordsPerUnit(wordsPerUnit), mMade(channels.size(), 0), mPointers(channels.size()) {
    for (size_t channel = 0; channel < channels.size(); ++channel) {
        // The largest U64 is the answer of a channel that follows a list. The sorting happens
        // once, here, so a list set after construction would leave its channel among the random
        // ones.
        if (channels[channel].WordsBeforeRandomDraw() == std::numeric_limits<U64>::max()) {
            mListed.push_back(channel);
        } else {
            mRandom.push_back(channel);
        }
    }
}

void FakeDigitalWords::StartWindow(U64 firstUnit, size_t units) {
    mWindowFirst = firstUnit;
    mWindowWords = units * mWordsPerUnit;
    if (mWords.size() < mWindowWords * mChannels.size()) {
        mWords.resize(mWindowWords * mChannels.size());
    }
    // The pointers are set anew for each window, because resizing can move the storage and the
    // spacing of the blocks follows the window's size.
    for (size_t channel = 0; channel < mChannels.size(); ++channel) {
        mPointers[channel] = mWords.data() + channel * mWindowWords;
    }
}

U64 FakeDigitalWords::UnitsBefore(size_t channel, U64 end) const {
    const U64 channels = mChannels.size();
    // Rounds up the units at or after the channel's first one. With 3 channels and end 7, channel
    // 0 has units 0, 3 and 6, so 3; channel 1 has 1 and 4, so 2. The comparison keeps the unsigned
    // subtraction from wrapping.
    return end > channel ? (end - channel + channels - 1) / channels : 0;
}

void FakeDigitalWords::Make(size_t channel, U64 units) {
    const U64 offset = (mMade[channel] - mWindowFirst) * mWordsPerUnit;
    TERVAN_ASSERT(mMade[channel] >= mWindowFirst && offset + units * mWordsPerUnit <= mWindowWords);
    mChannels[channel].GetNextWordsInTimeOrder(mWords.data() + channel * mWindowWords + offset, units * mWordsPerUnit);
    mMade[channel] += units;
}

void FakeDigitalWords::MakeBefore(size_t channel, U64 end) {
    const U64 target = UnitsBefore(channel, end);
    if (target > mMade[channel]) {
        Make(channel, target - mMade[channel]);
    }
}

void FakeDigitalWords::MakeUntil(U64 end) {
    for (const size_t channel : mListed) {
        MakeBefore(channel, end);
    }
    const U64 channels = mChannels.size();
    while (true) {
        // The first unit, in stream order, in which a random channel draws.
        U64 drawAt = end;
        size_t drawing = channels;
        for (const size_t channel : mRandom) {
            if (mMade[channel] >= UnitsBefore(channel, end)) {
                continue;
            }
            // Only whole units count as free of draws: with 5 words before the draw and 2 words
            // per unit, two units are free and the third one draws.
            const U64 unit = mMade[channel] + mChannels[channel].WordsBeforeRandomDraw() / mWordsPerUnit;
            const U64 at = unit * channels + channel;
            if (at < drawAt) {
                drawAt = at;
                drawing = channel;
            }
        }
        // Everything before it draws nothing.
        for (const size_t channel : mRandom) {
            MakeBefore(channel, drawAt);
        }
        // No channel draws before `end`, so `drawAt` was still `end` and the loop above has
        // finished them all. Otherwise one drawing unit is made and the search repeats, since its
        // new flip moves that channel's next draw.
        if (drawing == channels) {
            return;
        }
        Make(drawing, 1);
    }
}
