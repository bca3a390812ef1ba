/*
 * Holds one combination of digital and analog rates with flags for the parts that are present, so
 * that reading a rate that was not given is refused instead of passing as 0 Hz; equality serves to
 * look an option up among those offered.
 */
#include "vantix_interface/settings/SampleRateOption.h"

#include "vantix_interface/settings/DeviceSettingsException.h"

SampleRateOption::SampleRateOption(U32 digitalSampleRateHz)
    : mDigitalSampleRateHz(digitalSampleRateHz), mHasDigitalSampleRate(true), mIsSet(true) {}

// Flags and rates are stored as passed, without a check against each other; an analog-only option
// passes 0 and false for the digital side.
SampleRateOption::SampleRateOption(U32 digitalSampleRateHz,
                                   bool hasDigitalSampleRate,
                                   U32 analogPhysicalSampleRateHz,
                                   bool hasAnalogSampleRate,
                                   U32 performanceLevel,
                                   bool analogDownsampled,
                                   U32 analogSampleRateHz)
    : mDigitalSampleRateHz(digitalSampleRateHz),
      mHasDigitalSampleRate(hasDigitalSampleRate),
      mAnalogSampleRateHz(analogSampleRateHz),
      mHasAnalogSampleRate(hasAnalogSampleRate),
      mIsSet(true),
      mAnalogDownsampled(analogDownsampled),
      mAnalogPhysicalSampleRateHz(analogPhysicalSampleRateHz),
      mPerformanceLevel(performanceLevel) {}

U32 SampleRateOption::DigitalSampleRateHz() const {
    // Tested first because an unset option also lacks the rate flag and would otherwise get the
    // message for a missing rate.
    if (!mIsSet) {
        throw DeviceSettingsException("attempt to read un-set SampleRateOption");
    }
    if (!mHasDigitalSampleRate) {
        throw DeviceSettingsException("digital sample rate is not valid");
    }
    return mDigitalSampleRateHz;
}

U32 SampleRateOption::AnalogPhysicalSampleRateHz() const {
    if (!mIsSet) {
        throw DeviceSettingsException("attempt to read un-set SampleRateOption");
    }
    if (!mHasAnalogSampleRate) {
        throw DeviceSettingsException("analog sample rate is not valid");
    }
    return mAnalogPhysicalSampleRateHz;
}

bool operator==(const SampleRateOption& left, const SampleRateOption& right) {
    // Comparing mIsSet keeps an unset option apart from a set one whose other fields are all zero
    // or false.
    return left.mIsSet == right.mIsSet && left.mHasAnalogSampleRate == right.mHasAnalogSampleRate &&
           left.mAnalogPhysicalSampleRateHz == right.mAnalogPhysicalSampleRateHz &&
           left.mHasDigitalSampleRate == right.mHasDigitalSampleRate &&
           left.mDigitalSampleRateHz == right.mDigitalSampleRateHz &&
           left.mPerformanceLevel == right.mPerformanceLevel && left.mAnalogSampleRateHz == right.mAnalogSampleRateHz;
}
