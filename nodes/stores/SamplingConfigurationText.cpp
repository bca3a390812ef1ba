/*
 * Builds the text of a sampling configuration in layers: the refusal line joins two configuration
 * texts, and each of those is made of number texts.
 */
#include "stores/SamplingConfigurationText.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace Tervan::Graph {

std::string ShortestNumberText(double value) {
    // Fixed notation writes out each place: the largest double takes 309 digits and the smallest
    // ones fewer than 330 characters, so 400 hold them.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::to_string(value);
}

std::string SamplingConfigurationText(const SamplingConfiguration& configuration) {
    const auto [milliseconds, fraction] = configuration.mSampleZeroTime.ToParts();
    std::string text = ShortestNumberText(configuration.mSampleRate) + " samples/s with sample zero at " +
                       std::to_string(milliseconds);
    if (fraction != 0.0) {
        // The sign is written apart from the size: 5 ms with a fraction of -0.25 gives "5 - 0.25
        // ms".
        text += (fraction < 0.0 ? " - " : " + ") + ShortestNumberText(std::abs(fraction));
    }
    return text + " ms";
}

std::string RefusedConfigurationText(const std::string& node,
                                     const SamplingConfiguration& held,
                                     const SamplingConfiguration& refused) {
    return node + " refuses a sampling configuration of " + SamplingConfigurationText(refused) +
           ": it would re-time the samples it holds, at " + SamplingConfigurationText(held);
}

} // namespace Tervan::Graph
