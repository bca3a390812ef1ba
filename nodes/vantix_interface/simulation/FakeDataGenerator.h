#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <functional>

class SimulationChannelDescriptor;

// A source of simulated channels for a simulated capture, as a protocol analyzer's simulation offers them: asked for
// the newest sample wanted at a sample rate, it stores a pointer to its array of descriptors through the third
// argument and returns how many there are. The descriptors stay the generator's.
using FakeDataGenerator =
    std::function<U32(U64 newestSample, U32 sampleRate, SimulationChannelDescriptor** descriptors)>;
