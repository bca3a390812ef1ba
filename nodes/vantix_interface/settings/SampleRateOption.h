#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// One selectable rate combination of a device. A default-constructed option is unset: reading a rate from it is
// refused.
class SampleRateOption {
public:
    SampleRateOption() = default;
    // Digital only.
    explicit SampleRateOption(U32 digitalSampleRateHz);
    SampleRateOption(U32 digitalSampleRateHz,
                     bool hasDigitalSampleRate,
                     U32 analogPhysicalSampleRateHz,
                     bool hasAnalogSampleRate,
                     U32 performanceLevel,
                     bool analogDownsampled,
                     U32 analogSampleRateHz);

    // Each refuses an unset option ("attempt to read un-set SampleRateOption"), then a missing rate ("digital sample
    // rate is not valid", "analog sample rate is not valid"), with DeviceSettingsException.
    U32 DigitalSampleRateHz() const;
    U32 AnalogPhysicalSampleRateHz() const;

    // The analog rate delivered to the user, after downsampling on the host.
    U32 AnalogSampleRateHz() const { return mAnalogSampleRateHz; }
    bool HasDigitalSampleRate() const { return mHasDigitalSampleRate; }
    bool HasAnalogSampleRate() const { return mHasAnalogSampleRate; }
    bool IsAnalogDownsampled() const { return mAnalogDownsampled; }
    // Index 0-4 of the bandwidth level under which an advanced option was found; 0 otherwise.
    U32 GetPerformanceLevel() const { return mPerformanceLevel; }
    bool IsSet() const { return mIsSet; }

    // Every field but the downsampled flag, which follows from the two analog rates.
    friend bool operator==(const SampleRateOption& left, const SampleRateOption& right);

private:
    U32 mDigitalSampleRateHz = 0;
    bool mHasDigitalSampleRate = false;
    U32 mAnalogSampleRateHz = 0;
    bool mHasAnalogSampleRate = false;
    bool mIsSet = false;
    bool mAnalogDownsampled = false;
    U32 mAnalogPhysicalSampleRateHz = 0;
    U32 mPerformanceLevel = 0;
};
