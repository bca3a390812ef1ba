/*
 * Supplies the default ADC settings of each model and converts between a full-scale percentage and
 * its code. Both conversions share FullScaleStep, so a code turned into a percentage and back
 * gives the same code.
 */
#include "vantix_interface/models/AdcSettings.h"

#include "tervan_base/diagnostics/Assert.h"

#include <cmath>

namespace {

constexpr U16 kFullScaleCodes = 64;

double FullScaleStep(U16 code) {
    return code * 20.0 / 64.0 - 10.0;
}

} // namespace

void AdcSettings::SetDefault(DeviceType type) {
    // The values shared by the models are set ahead of the switch, because the Vantix8 case
    // returns from inside it.
    mTestPattern = 0;
    mDigitalGain = 1;
    mFormatBit2 = true;
    mFormatBit3 = false;
    mRegister50 = 0;
    mFullScalePercent = 0.0;
    switch (type) {
        case DeviceType::Vantix8:
            mDriveCode = 5;
            mTerminationCode = 6;
            mRegister56 = 2;
            return;
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
            break;
        default:
            TERVAN_ASSERT_FAIL("");
    }
    mDriveCode = 4;
    mTerminationCode = 7;
    mRegister56 = 0;
}

U16 FullScalePercentToCode(double percent) {
    U16 best = 0;
    double bestDistance = std::fabs(percent - FullScaleStep(0));
    // The comparison is strict, so an earlier code is kept on equal distance. 0.0 percent gives
    // code 32, as 32 x 20 / 64 - 10 is exactly 0.
    for (U16 code = 1; code < kFullScaleCodes; ++code) {
        const double distance = std::fabs(percent - FullScaleStep(code));
        if (distance < bestDistance) {
            best = code;
            bestDistance = distance;
        }
    }
    return best;
}

double FullScaleCodeToPercent(U16 code) {
    return FullScaleStep(code);
}
