#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/helpers/ClockGenerator.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"

class SimulationChannelDescriptor;
class PulseAnalyzerSettings;

// A clock on the input channel at the settings' rate, generated at the simulation sample rate.
class PulseSimulation {
public:
    // Extends the clock to the newest sample requested (at `sampleRate`) and hands out the descriptor array.
    U32 Build(const PulseAnalyzerSettings& settings,
              U64 newestSampleRequested,
              U32 sampleRate,
              U32 simulationSampleRate,
              SimulationChannelDescriptor** simulationChannels);

private:
    SimulationChannelDescriptorGroup mGroup;
    SimulationChannelDescriptor* mClock = nullptr;
    ClockGenerator mClockGenerator;
};
