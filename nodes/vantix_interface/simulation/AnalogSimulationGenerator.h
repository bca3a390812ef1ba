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
    // The same in two steps, so that channels at one rate share the times: the times of the sample numbers (each the
    // sample number over the rate, as doubles), then the samples at those times. The times given to GetSamplesAt
    // are ones that GetTimes gave, in its order.
    void GetTimes(U64 first, size_t count, double* times) const;
    void GetSamplesAt(const double* times, size_t count, S16* samples);

    U32 GetBitCount() const { return mBitCount; }

private:
    // Orders the simulators by start time once after each Add.
    void Sort();
    // The simulator that applies at time `t`, or null before the first start.
    AnalogSimulator* Select(double t);

    std::vector<AnalogSimulator*> mSimulators;
    bool mSorted = true;
    // False when a start time is not a number, which no order can place.
    bool mStartTimesOrdered = true;
    U32 mSampleRate;
    U32 mBitCount;
};
