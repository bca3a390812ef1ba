/*
 * Turns capture settings into an ordered list of register and value pairs and sends nothing
 * itself. One pass over the channels gathers masks and counts; the counts and rates then feed the
 * mix calculation, while the base clocks divided by the rates give the divider codes. The model's
 * word width decides how the digital divider is coded and which clock register 20 counts. A
 * setting that cannot be expressed throws before the list is returned, so the caller gets a
 * complete batch or none.
 */
#include "vantix_interface/models/CaptureParameterBatch.h"

#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/settings/DeviceSettings.h"

#include <algorithm>
#include <string>

namespace {

constexpr U8 kDigitalMaskLowRegister = 6;
constexpr U8 kDigitalMaskHighRegister = 7;
constexpr U8 kAnalogMaskLowRegister = 8;
constexpr U8 kAnalogMaskHighRegister = 9;
constexpr U8 kAnalogDividerRegister = 10;
constexpr U8 kDigitalDividerLowRegister = 11;
constexpr U8 kDigitalDividerHighRegister = 12;
constexpr U8 kAnalogWordsRegister = 13;
constexpr U8 kDigitalWordsRegister = 14;
constexpr U8 kThresholdRegister = 18;
constexpr U8 kRegister19 = 19;
constexpr U8 kClocksPerWordRegister = 20;
constexpr U8 kFastModeRegister = 26;

constexpr U32 kMaskedChannels = 16;
constexpr U32 kSixteenChannels = 16;
constexpr U32 kAdcBits = 12;
// Each word count is sent as one byte, so a larger mix result has to be refused before the cast.
constexpr U32 kMaximumWordsPerCycle = 255;
constexpr U32 kThresholdLimit = 2;
// The clock that register 20 counts in each word mode.
constexpr U64 kWideWordClockHz = 100'000'000;
constexpr U64 kNarrowWordClockHz = 40'000'000;

bool UsesWideWords(DeviceType type) {
    return type == DeviceType::VantixPro8 || type == DeviceType::VantixPro16;
}

U8 Low(U32 value) {
    return static_cast<U8>(value & 0xFF);
}

U8 High(U32 value) {
    return static_cast<U8>((value >> 8) & 0xFF);
}

} // namespace

std::vector<std::pair<U8, U8>> BuildCaptureParameterBatch(const DeviceSettings& settings,
                                                          U32 channelCount,
                                                          U32 digitalClockHz,
                                                          U32 analogClockHz) {
    U32 digitalMask = 0;
    U32 analogMask = 0;
    U32 digitalCount = 0;
    U32 analogCount = 0;
    for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
        const ChannelConfiguration& configuration = settings.ChannelConfigByIndex(channel);
        // The bound keeps the shift inside the 16 mask bits; shifting a 32-bit value by 32 or more
        // would be undefined.
        const U32 bit = channel < kMaskedChannels ? 1u << channel : 0;
        if (configuration.IsDigitalEnabled()) {
            digitalMask |= bit;
            ++digitalCount;
        }
        if (configuration.IsAnalogEnabled()) {
            analogMask |= bit;
            ++analogCount;
        }
    }

    const SampleRateOption option = settings.GetSampleRateOption();
    // A missing rate becomes 0, which the two divider lines test before they divide. The division
    // drops any remainder, so a rate that does not divide the clock evenly gets the next lower
    // divider.
    const U32 digitalRate = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    const U32 analogRate = option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0;
    const U32 digitalDivider = digitalRate != 0 ? digitalClockHz / digitalRate : 0;
    const U32 analogDivider = analogRate != 0 ? analogClockHz / analogRate : 0;
    const bool wide = UsesWideWords(settings.GetDeviceType());
    const U32 wordBits = wide ? 32 : 16;

    // Dividers 1 to 3 are coded one lower; from 4 on the code is the divider itself.
    const U8 analogCode = analogDivider == 0 ? 0 : (analogDivider <= 3 ? Low(analogDivider - 1) : Low(analogDivider));

    // In 32-bit word mode, dividers 2 and 4 are selected through the fast mode with the divider
    // code left at 0, and multiples of 5 are sent as a fifth: 20 gives code 4. A divider such as 3
    // fits neither form and throws.
    U32 digitalCode = 0;
    U8 fastMode = 0;
    if (!wide) {
        // The 16-bit word mode sends the divider less one, so 10 goes out as 9, split later over
        // registers 11 and 12.
        digitalCode = (digitalDivider - 1) & 0xFFFF;
    } else if (digitalDivider <= 1) {
        digitalCode = 0;
    } else if (digitalDivider == 2) {
        fastMode = 1;
    } else if (digitalDivider == 4) {
        fastMode = 2;
    } else if (digitalDivider % 5 == 0) {
        digitalCode = (digitalDivider / 5) & 0xFFFF;
    } else {
        throw RecoverableException("digital divider " + std::to_string(digitalDivider) + " cannot be set");
    }

    U32 digitalWords = 0;
    U32 analogWords = 0;
    U32 digitalWordsPerChannel = 0;
    U32 analogGroupsPerChannel = 0;
    DeviceCalculateMixRate(digitalCount, analogCount, digitalRate, analogRate, wordBits, kAdcBits, digitalWords,
                           analogWords, digitalWordsPerChannel, analogGroupsPerChannel);
    // Checked here because the counts are cut to U8 further down, where 256 would silently become
    // 0.
    if (digitalWords > kMaximumWordsPerCycle || analogWords > kMaximumWordsPerCycle) {
        throw RecoverableException("invalid mix ratio.");
    }

    std::vector<std::pair<U8, U8>> batch;
    const bool sixteenChannels = channelCount == kSixteenChannels;
    batch.emplace_back(kAnalogMaskLowRegister, Low(analogMask));
    if (sixteenChannels) {
        batch.emplace_back(kAnalogMaskHighRegister, High(analogMask));
    }
    batch.emplace_back(kDigitalMaskLowRegister, Low(digitalMask));
    if (sixteenChannels) {
        batch.emplace_back(kDigitalMaskHighRegister, High(digitalMask));
    }
    batch.emplace_back(kAnalogDividerRegister, analogCode);
    batch.emplace_back(kDigitalDividerLowRegister, Low(digitalCode));
    batch.emplace_back(kDigitalDividerHighRegister, High(digitalCode));
    // Sent in this mode even when it is 0, so that the batch replaces a fast mode an earlier
    // capture may have set.
    if (wide) {
        batch.emplace_back(kFastModeRegister, fastMode);
    }
    batch.emplace_back(kAnalogWordsRegister, static_cast<U8>(analogWords));
    batch.emplace_back(kDigitalWordsRegister, static_cast<U8>(digitalWords));

    if (settings.HasThresholdOptions()) {
        const std::vector<std::string> thresholds = settings.GetThresholdOptions();
        const auto selected = std::find(thresholds.begin(), thresholds.end(), settings.GetThresholdOption());
        // A selection that matches none of the options adds no write, so register 18 is left as it
        // was. Otherwise the position becomes a single set bit: the first option gives 1, the
        // second 2, the third 4.
        if (selected != thresholds.end()) {
            const auto index = static_cast<U32>(selected - thresholds.begin());
            if (index > kThresholdLimit) {
                throw RecoverableException("threshold option " + std::to_string(index) + " cannot be set");
            }
            batch.emplace_back(kThresholdRegister, static_cast<U8>(1u << index));
        }
    }
    batch.emplace_back(kRegister19, 0);

    const U64 wordsPerSecond = settings.GetCaptureBitRate() / wordBits;
    // This test has to come before the division below, which uses the word rate as its divisor.
    if (wordsPerSecond == 0) {
        throw RecoverableException("the capture's word rate is 0");
    }
    const U64 clock = wide ? kWideWordClockHz : kNarrowWordClockHz;
    // The count is capped to fit the byte register. With 32-bit words, 800,000,000 bits per second
    // make 25,000,000 words, and 100 MHz over that gives 4; at 3,200,000 bits per second the
    // quotient is 1,000 and 255 is sent.
    batch.emplace_back(kClocksPerWordRegister, static_cast<U8>(std::min<U64>(255, clock / wordsPerSecond)));
    return batch;
}
