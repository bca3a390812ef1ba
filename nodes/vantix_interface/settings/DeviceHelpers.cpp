/*
 * Works out how many digital and analog words make up one repeating cycle of a mixed stream. The
 * packing table gives the smallest group of analog samples that fills whole words, and Gcd reduces
 * the two rates to their smallest whole ratio.
 */
#include "vantix_interface/settings/DeviceHelpers.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/settings/DeviceSettingsException.h"

#include <array>

namespace {

// How the samples of one analog channel travel in whole words.
struct AnalogPacking {
    U32 mAdcBits;
    U32 mWordBits;
    U32 mSamplesPerGroup;
    U32 mWordsPerGroup;
};

// Each row fills its words without spare bits: 8 samples of 10 bits are 80 bits, or 5 words of 16.
constexpr std::array<AnalogPacking, 3> kAnalogPackings{{
    {10, 16, 8, 5},
    {12, 16, 4, 3},
    {12, 32, 8, 3},
}};

const AnalogPacking& FindPacking(U32 adcBits, U32 wordBits) {
    for (const AnalogPacking& packing : kAnalogPackings) {
        if (packing.mAdcBits == adcBits && packing.mWordBits == wordBits) {
            return packing;
        }
    }
    TERVAN_ASSERT(false);
}

} // namespace

// Euclid's algorithm. If one argument is 0 the other is returned, and two zeros give 0, which the
// caller tests for.
U32 Gcd(U32 a, U32 b) {
    while (b != 0) {
        const U32 rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

void DeviceCalculateMixRate(U32 digitalChannels,
                            U32 analogChannels,
                            U32 digitalSampleRateHz,
                            U32 analogSampleRateHz,
                            U32 wordBits,
                            U32 adcBits,
                            U32& digitalWordsPerCycle,
                            U32& analogWordsPerCycle,
                            U32& digitalWordsPerChannel,
                            U32& analogGroupsPerChannel) {
    if (digitalChannels == 0 && analogChannels == 0) {
        throw DeviceSettingsException("no channels selected");
    }
    if (digitalSampleRateHz == 0 && analogSampleRateHz == 0) {
        throw DeviceSettingsException("no sample rate selected");
    }
    // Looked up before the single-kind cases, so even a digital-only call needs a pair from the
    // table.
    const AnalogPacking& packing = FindPacking(adcBits, wordBits);

    if (analogSampleRateHz == 0) {
        digitalWordsPerCycle = digitalChannels;
        analogWordsPerCycle = 0;
        digitalWordsPerChannel = 1;
        analogGroupsPerChannel = 0;
        return;
    }
    if (digitalSampleRateHz == 0) {
        digitalWordsPerCycle = 0;
        analogWordsPerCycle = analogChannels * packing.mWordsPerGroup;
        digitalWordsPerChannel = 0;
        analogGroupsPerChannel = 1;
        return;
    }

    // With 16-bit words and 12-bit samples, 48 MHz digital gives 3,000,000 words and 8 MHz analog
    // 2,000,000 groups a second. The divisor is 1,000,000, leaving 3 words per digital and 2
    // groups per analog channel.
    const U32 digitalWordsPerSecond = digitalSampleRateHz / wordBits;
    const U32 analogGroupsPerSecond = analogSampleRateHz / packing.mSamplesPerGroup;
    const U32 divisor = Gcd(digitalWordsPerSecond, analogGroupsPerSecond);
    // Zero only if both divisions rounded down to 0; the check also prevents a division by zero
    // below.
    if (divisor == 0) {
        throw DeviceSettingsException("sample rates too low to mix");
    }
    digitalWordsPerChannel = digitalWordsPerSecond / divisor;
    analogGroupsPerChannel = analogGroupsPerSecond / divisor;
    digitalWordsPerCycle = digitalChannels * digitalWordsPerChannel;
    analogWordsPerCycle = analogChannels * packing.mWordsPerGroup * analogGroupsPerChannel;
}
