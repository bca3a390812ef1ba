/*
 * Stores an FPGA clock and a divider without computing the rate: divider 3 on the 100 MHz clock
 * means 100 / (3 + 1) = 25 MHz.
 */
#include "vantix_interface/models/Vantix16SampleRateSettings.h"

#include "tervan_base/diagnostics/Assert.h"

#include <string>

Vantix16SampleRateSettings::Vantix16SampleRateSettings(U8 divider)
    : mOriginalSampleRateHz(kClock100MHz), mDivider(divider) {}

Vantix16SampleRateSettings::Vantix16SampleRateSettings(U32 originalSampleRateHz, U8 divider)
    : mOriginalSampleRateHz(originalSampleRateHz), mDivider(divider) {
    // Only the clock is checked; the divider may take any U8 value.
    if (originalSampleRateHz != kClock100MHz && originalSampleRateHz != kClock160MHz) {
        TERVAN_ASSERT_FAIL("Invalid Vantix16SampleRateSettings original_sample_rate " +
                           std::to_string(originalSampleRateHz));
    }
}
