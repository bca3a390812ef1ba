/*
 * Works out how many bytes one repeat of the stream takes: the enabled channels of each side are
 * counted, each side is multiplied out, and the two are added. A size past 64 bits throws instead
 * of wrapping.
 */
#include "graph/records/device/Vantix8Settings.h"

#include <algorithm>
#include <stdexcept>

namespace Tervan::Graph {

namespace {

uint32_t CountEnabled(const std::array<uint64_t, 16>& flags) {
    return static_cast<uint32_t>(std::count(flags.begin(), flags.end(), uint64_t{1}));
}

// Units per cycle × unit bytes × channels, for one side of the cycle. The first product always fits 64 bits.
uint64_t SideBytes(uint32_t unitsPerCycle, uint32_t unitBytes, uint32_t channels) {
    uint64_t bytes = 0;
    // Widening the first factor keeps the 32-bit product from wrapping. Two factors of 2^32 − 1
    // give 2^64 − 2^33 + 1, which fits for one channel and overflows for two.
    if (__builtin_mul_overflow(uint64_t{unitsPerCycle} * unitBytes, uint64_t{channels}, &bytes)) {
        throw std::overflow_error("full cycle size does not fit 64 bits");
    }
    return bytes;
}

} // namespace

uint32_t Vantix8Settings::GetEnabledDigitalChannelCount() const {
    return CountEnabled(mDigitalChannelEnabled);
}

uint32_t Vantix8Settings::GetEnabledAnalogChannelCount() const {
    return CountEnabled(mAnalogChannelEnabled);
}

uint64_t Vantix8Settings::GetFullCycleBytes() const {
    const uint64_t digital = SideBytes(mDigitalWordsPerCycle, mDigitalWordBytes, GetEnabledDigitalChannelCount());
    const uint64_t analog = SideBytes(mAnalogGroupsPerCycle, mAnalogGroupBytes, GetEnabledAnalogChannelCount());
    uint64_t total = 0;
    // Each side can fit by itself while the sum does not.
    if (__builtin_add_overflow(digital, analog, &total)) {
        throw std::overflow_error("full cycle size does not fit 64 bits");
    }
    return total;
}

} // namespace Tervan::Graph
