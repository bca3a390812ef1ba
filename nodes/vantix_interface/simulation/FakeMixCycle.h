#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <cstddef>

// The mix cycle of a simulated two-FPGA stream and the writing of whole cycles from per-channel blocks. A cycle holds,
// for each of the digital words per channel, one unit (one stream word of wordBits samples) per digital channel, then
// for each of the analog groups per channel, one group of 4 (16-bit words) or 8 (32-bit words) 12-bit samples per
// analog channel, packed from the lowest bit into 6 or 12 bytes. A 32-bit unit is two 16-bit words of one channel, the
// earlier samples first; everything is little-endian.
class FakeMixCycle {
public:
    FakeMixCycle(
        U32 digitalChannels, U32 digitalWordsPerChannel, U32 analogChannels, U32 analogGroupsPerChannel, U32 wordBits);

    U32 Bytes() const { return mBytes; }
    // 16-bit words per digital unit: 1 or 2.
    U32 WordsPerUnit() const { return mWordsPerUnit; }
    // Digital units of one channel per cycle, and of all channels.
    U32 UnitsPerChannel() const { return mWordsPerChannel; }
    U32 UnitsPerCycle() const { return mWordsPerChannel * mDigitalChannels; }
    // Analog samples of one channel per cycle.
    U32 SamplesPerChannel() const { return mGroupsPerChannel * mSamplesPerGroup; }
    // How many of a cycle's digital units start at or before byte `offset` of it.
    U32 UnitsStartingBy(U32 offset) const;

    // Writes `cycles` cycles to `out`: digital[k] holds digital channel k's 16-bit words, WordsPerUnit per unit and
    // UnitsPerChannel units per cycle, samples in time order from bit 0; analog[k] holds analog channel k's samples,
    // SamplesPerChannel per cycle, of which the low 12 bits are sent.
    void Write(U8* out, size_t cycles, const U16* const* digital, const S16* const* analog) const;

private:
    U32 mDigitalChannels;
    U32 mWordsPerChannel;
    U32 mAnalogChannels;
    U32 mGroupsPerChannel;
    U32 mWordsPerUnit;
    U32 mSamplesPerGroup;
    U32 mBytes;
};
