#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <cstddef>
#include <vector>

class AnalogSimulator;

// One simulated analog channel: the code at each sample number comes from the simulator that applies at that time,
// the one with the latest start time not after it. The simulators are the caller's: they are not owned here and must
// outlive the generator. Used by one thread at a time.
class AnalogSimulationGenerator {
public:
    // `bitCount` is kept for the caller; the codes are always 12 bits.
    AnalogSimulationGenerator(U32 sampleRate, U32 bitCount);

    // A null simulator is a programming error ("invalid analog simulator").
    void Add(AnalogSimulator* simulator);
    // The code of sample `sample` less 2048: -2048 to 2047, so its low 12 bits are a two's-complement sample. 0 without
    // simulators and before the first one starts.
    S16 GetSample(U64 sample);
    // The samples of `count` consecutive sample numbers from `first` on, each as GetSample gives it.
    void GetSamples(U64 first, size_t count, S16* samples);

    U32 GetBitCount() const { return mBitCount; }

private:
    std::vector<AnalogSimulator*> mSimulators;
    bool mSorted = true;
    U32 mSampleRate;
    U32 mBitCount;
};
