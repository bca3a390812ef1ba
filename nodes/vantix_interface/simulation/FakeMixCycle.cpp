/*
 * Interleaves per-channel blocks of digital words and analog samples into a stream of equal
 * cycles. The constructor derives unit, group and cycle sizes from the word width, and Write picks
 * the matching instantiation of WriteCycles. That copies the digital units channel by channel,
 * then has a packing routine, chosen once by what the processor supports, squeeze the samples to
 * 12 bits behind them. Both packing routines yield the same bytes, so a change to one must be made
 * in the other.
 */
#include "vantix_interface/simulation/FakeMixCycle.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define VELOCORE_FAKE_MIX_X86 1
#endif

namespace {

constexpr U32 kWideWordBits = 32;
constexpr U32 kSampleBits = 12;

// One channel's groups of a run of cycles: `groups` groups of SamplesPerGroup samples, the samples of group g from
// `samples` + g x sampleStride on, the packed bytes of group g at `out` + g x outStride.
using PackGroups = void (*)(const S16* samples, size_t groups, size_t sampleStride, U8* out, size_t outStride);

// The stores go through memcpy because packed groups of 6 or 12 bytes give no alignment guarantee
// for wider types.
inline void Store16(U8* out, U16 value) {
    std::memcpy(out, &value, sizeof(value));
}

inline void Store32(U8* out, U32 value) {
    std::memcpy(out, &value, sizeof(value));
}

inline void Store64(U8* out, U64 value) {
    std::memcpy(out, &value, sizeof(value));
}

// Four samples' low 12 bits, sample k in bits 12k to 12k + 11 of a 48-bit value.
inline U64 PackQuad(const S16* samples) {
    U64 lanes = 0;
    std::memcpy(&lanes, samples, sizeof(lanes));
    // Clears the top four bits of each sample, which for a negative one are set and would spill
    // into its neighbour.
    lanes &= 0x0FFF'0FFF'0FFF'0FFFull;
    // Closes the gaps in two steps, first within pairs and then between them. Samples 1, 2, 3 and
    // 4 load as 0x0004'0003'0002'0001, become the pairs 0x0000'4003'0000'2001, and end as
    // 0x0040'0300'2001.
    const U64 pairs = (lanes & 0x0000'0FFF'0000'0FFFull) | ((lanes >> 4) & 0x00FF'F000'00FF'F000ull);
    return (pairs & 0xFF'FFFFull) | ((pairs >> 8) & 0xFFFF'FF00'0000ull);
}

template <U32 SamplesPerGroup>
void PackGroupsPortable(const S16* samples, size_t groups, size_t sampleStride, U8* out, size_t outStride) {
    for (size_t group = 0; group < groups; ++group, samples += sampleStride, out += outStride) {
        const U64 first = PackQuad(samples);
        if constexpr (SamplesPerGroup == 4) {
            // Exactly six bytes are written. A single 8-byte store would run over the group's end,
            // onto digital units of the next cycle that are already in place, or past the buffer
            // after the last cycle.
            Store32(out, static_cast<U32>(first));
            Store16(out + 4, static_cast<U16>(first >> 32));
        } else {
            const U64 second = PackQuad(samples + 4);
            // The second quad's low 16 bits fill the top of the first eight bytes, and its other
            // 32 bits make up the last four, 96 bits in all.
            Store64(out, first | (second << 48));
            Store32(out + 8, static_cast<U32>(second >> 16));
        }
    }
}

#ifdef VELOCORE_FAKE_MIX_X86
// The same with byte shuffles: the 12-bit samples' pairs joined into 24 bits by one multiply-add, whose three low bytes
// each pair keeps.
template <U32 SamplesPerGroup>
__attribute__((target("ssse3"))) void PackGroupsSsse3(
    const S16* samples, size_t groups, size_t sampleStride, U8* out, size_t outStride) {
    const __m128i low12 = _mm_set1_epi16(0x0FFF);
    // Each 32-bit lane holds the multipliers 1 (low half) and 0x1000 (high half), so the
    // multiply-add yields first + second x 4096. Samples 1 and 2 give 0x2001. Masked samples are
    // below 4096, so the sum fits 24 bits.
    const __m128i joinPairs = _mm_set1_epi32(0x1000'0001);
    // Drops the fourth byte of each lane, which is zero after the join, and moves the twelve
    // remaining bytes together; -1 yields a zero byte.
    const __m128i keep = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (size_t group = 0; group < groups; ++group, samples += sampleStride, out += outStride) {
        __m128i lanes;
        if constexpr (SamplesPerGroup == 4) {
            // Loads just the four samples of the group, so the last group does not read beyond the
            // channel's block.
            lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples));
        } else {
            lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
        }
        const __m128i packed = _mm_shuffle_epi8(_mm_madd_epi16(_mm_and_si128(lanes, low12), joinPairs), keep);
        if constexpr (SamplesPerGroup == 4) {
            Store32(out, static_cast<U32>(_mm_cvtsi128_si32(packed)));
            Store16(out + 4, static_cast<U16>(_mm_extract_epi16(packed, 2)));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
            Store32(out + 8, static_cast<U32>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8))));
        }
    }
}

bool RunsSsse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
#endif

template <U32 SamplesPerGroup>
PackGroups ChoosePackGroups() {
#ifdef VELOCORE_FAKE_MIX_X86
    if (RunsSsse3()) {
        return PackGroupsSsse3<SamplesPerGroup>;
    }
#endif
    return PackGroupsPortable<SamplesPerGroup>;
}

// The unit and group sizes are template constants, so each copy has a fixed size. `bytes` is the
// distance between cycles in the output and must equal the cycle size that the counts give.
template <U32 WordsPerUnit, U32 SamplesPerGroup>
void WriteCycles(U8* out,
                 size_t cycles,
                 U32 bytes,
                 U32 digitalChannels,
                 U32 wordsPerChannel,
                 U32 analogChannels,
                 U32 groupsPerChannel,
                 const U16* const* digital,
                 const S16* const* analog) {
    constexpr size_t kUnitBytes = WordsPerUnit * sizeof(U16);
    constexpr size_t kGroupBytes = SamplesPerGroup * kSampleBits / 8;
    // A channel and a turn at a time: one unit or group per cycle, a cycle apart.
    const size_t wordStride = size_t{wordsPerChannel} * WordsPerUnit;
    for (U32 channel = 0; channel < digitalChannels; ++channel) {
        for (U32 turn = 0; turn < wordsPerChannel; ++turn) {
            const U16* words = digital[channel] + size_t{turn} * WordsPerUnit;
            // Within a cycle the channels alternate inside each turn. With 3 digital channels and
            // 4-byte units, turn 1 of channel 1 starts at byte (1 x 3 + 1) x 4 = 16.
            U8* unit = out + (size_t{turn} * digitalChannels + channel) * kUnitBytes;
            for (size_t cycle = 0; cycle < cycles; ++cycle, words += wordStride, unit += bytes) {
                std::memcpy(unit, words, kUnitBytes);
            }
        }
    }
    // Initialized on the first call of each instantiation, so the processor is not queried again
    // for every write.
    static const PackGroups pack = ChoosePackGroups<SamplesPerGroup>();
    U8* const analogStart = out + size_t{wordsPerChannel} * digitalChannels * kUnitBytes;
    for (U32 channel = 0; channel < analogChannels; ++channel) {
        for (U32 turn = 0; turn < groupsPerChannel; ++turn) {
            // In the source a channel's groups lie one after another, so the same turn of the next
            // cycle is all of the channel's groups further on; in the output it is one cycle
            // further on.
            pack(analog[channel] + size_t{turn} * SamplesPerGroup, cycles, size_t{groupsPerChannel} * SamplesPerGroup,
                 analogStart + (size_t{turn} * analogChannels + channel) * kGroupBytes, bytes);
        }
    }
}

} // namespace

// The cycle size is computed from the members before it, so it must stay declared after them. Two
// digital channels with 3 words each and one analog channel with one group, at 16 bits, take 3 x 2
// x 2 + 4 x 12 / 8 = 18 bytes.
FakeMixCycle::FakeMixCycle(
    U32 digitalChannels, U32 digitalWordsPerChannel, U32 analogChannels, U32 analogGroupsPerChannel, U32 wordBits)
    : mDigitalChannels(digitalChannels),
      mWordsPerChannel(digitalWordsPerChannel),
      mAnalogChannels(analogChannels),
      mGroupsPerChannel(analogGroupsPerChannel),
      mWordsPerUnit(wordBits == kWideWordBits ? 2 : 1),
      mSamplesPerGroup(wordBits == kWideWordBits ? 8 : 4),
      mBytes(mWordsPerChannel * mDigitalChannels * mWordsPerUnit * 2 +
             mGroupsPerChannel * mAnalogChannels * mSamplesPerGroup * kSampleBits / 8) {}

U32 FakeMixCycle::UnitsStartingBy(U32 offset) const {
    // The unit at byte 0 counts even for offset 0, hence the + 1: with 2-byte units, offset 3
    // gives 2. The minimum caps offsets that fall in the analog part.
    return std::min(UnitsPerCycle(), offset / (mWordsPerUnit * 2) + 1);
}

void FakeMixCycle::Write(U8* out, size_t cycles, const U16* const* digital, const S16* const* analog) const {
    if (mWordsPerUnit == 2) {
        WriteCycles<2, 8>(out, cycles, mBytes, mDigitalChannels, mWordsPerChannel, mAnalogChannels, mGroupsPerChannel,
                          digital, analog);
    } else {
        WriteCycles<1, 4>(out, cycles, mBytes, mDigitalChannels, mWordsPerChannel, mAnalogChannels, mGroupsPerChannel,
                          digital, analog);
    }
}
