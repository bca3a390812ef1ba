#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// The greatest common divisor by Euclid's algorithm; Gcd(0, b) = b and Gcd(a, 0) = a.
U32 Gcd(U32 a, U32 b);

// How one repeating cycle of a mixed digital and analog stream is made up: per enabled digital channel
// `digitalWordsPerChannel` words of `wordBits` samples, per enabled analog channel `analogGroupsPerChannel` groups of
// samples packed into whole words. The device is programmed with these numbers and the disaggregator takes the stream
// apart with them, so both sides call this one function. The analog rate is the ADC's physical rate.
//
// Refused with DeviceSettingsException, since the rates and channels follow the client's choices: no channel at all,
// both rates 0, and rates so low that neither gives a whole word or group per second. An (adcBits, wordBits) pair
// without a packing is a programming error.
void DeviceCalculateMixRate(U32 digitalChannels,
                            U32 analogChannels,
                            U32 digitalSampleRateHz,
                            U32 analogSampleRateHz,
                            U32 wordBits,
                            U32 adcBits,
                            U32& digitalWordsPerCycle,
                            U32& analogWordsPerCycle,
                            U32& digitalWordsPerChannel,
                            U32& analogGroupsPerChannel);
