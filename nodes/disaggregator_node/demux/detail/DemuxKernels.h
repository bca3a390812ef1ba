#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tervan::Graph::Detail {

// The cycle of a mixed stream, as the kernels walk it: per cycle mWordsPerChannel turns of one mWordBytes-byte word per
// digital channel, then mGroupsPerChannel turns of one group of 3 x mWordBytes bytes (2 x mWordBytes samples) per
// analog channel. mWordBytes is 2 or 4, the channel counts at most 16, and the cycle is not empty.
struct MixedCycleWalk {
    uint32_t mWordBytes = 2;
    uint32_t mWordsPerChannel = 0;
    uint32_t mDigitalChannels = 0;
    uint32_t mGroupsPerChannel = 0;
    uint32_t mAnalogChannels = 0;
};

// The inner loops of the demultiplexers, in the variants this processor can run. Every variant writes exactly the
// same bytes; the vector ones only go faster. Output pointers receive consecutive bytes (or samples) from their start.
// No variant reads a byte past the input it is given.
struct DemuxKernels {
    const char* mName;

    // 8-channel stream: each input byte is one sample time of channels 0-7 (bit k is channel k). Byte g of out[k]
    // gets, in bit j, bit k of input byte 8g + j, for g < groups.
    void (*mTranspose8)(const uint8_t* in, size_t groups, uint8_t* const* out);

    // 4-channel stream without analog: each input byte holds two sample times of channels 0-3 (the earlier in bits
    // 0-3). Byte g of out[k] gets, in bits 2i and 2i + 1, bits k and 4 + k of input byte 4g + i, for g < groups.
    void (*mNibbles4)(const uint8_t* in, size_t groups, uint8_t* const* out);

    // 4-channel stream with analog: units of 8 bytes, the even bytes digital as for mNibbles4 (one output byte per
    // channel per unit), the odd bytes four samples of the analog channel, zero-extended into `analog`.
    void (*mNibbles4Analog)(const uint8_t* in, size_t units, uint8_t* const* out, int16_t* analog);

    // Interleaved words: `turns` turns, each one word of `wordBytes` (2 or 4) bytes per channel in channel order
    // (1 to 16 channels); out[c] gets channel c's words, bytes unchanged.
    void (*mDeinterleave)(const uint8_t* in, size_t turns, uint32_t channels, uint32_t wordBytes, uint8_t* const* out);

    // Packed 12-bit two's-complement samples, each 6 bytes a little-endian string of 4 samples (sample n in bits 12n
    // to 12n + 11), sign-extended into `out`: 4 samples per 6 input bytes, for `quads` times 6 bytes.
    void (*mUnpack12)(const uint8_t* in, size_t quads, int16_t* out);

    // `cycles` whole cycles of a mixed stream: digital[i] gets the words of the i-th digital channel of the cycle,
    // analog[i] the sign-extended samples of the i-th analog channel.
    void (*mMixedCycles)(
        const uint8_t* in, size_t cycles, const MixedCycleWalk& walk, uint8_t* const* digital, int16_t* const* analog);
};

// The fastest variant the processor supports, chosen once.
const DemuxKernels& GetDemuxKernels();

// Every variant the processor supports, plain loops first; for tests that compare them.
std::vector<const DemuxKernels*> GetSupportedDemuxKernels();

} // namespace Tervan::Graph::Detail
