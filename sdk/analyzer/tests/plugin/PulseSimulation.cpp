/*
 * Generates the simulated input signal step by step, keeping the descriptor and clock generator
 * between calls so that each request continues where the last one stopped.
 */
#include "PulseSimulation.h"

#include "PulseAnalyzerSettings.h"
#include "analyzer/helpers/AnalyzerHelpers.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"

U32 PulseSimulation::Build(const PulseAnalyzerSettings& settings,
                           U64 newestSampleRequested,
                           U32 sampleRate,
                           U32 simulationSampleRate,
                           SimulationChannelDescriptor** simulationChannels) {
    // Set up on the first call only; later calls keep that channel, clock rate and simulation
    // rate.
    if (mClock == nullptr) {
        Channel channel = settings.mInputChannel;
        mClock = mGroup.Add(channel, simulationSampleRate, BitState::Low);
        mClockGenerator.Init(settings.mClockHz * 2.0, simulationSampleRate);
    }
    const U64 target =
        AnalyzerHelpers::AdjustSimulationTargetSample(newestSampleRequested, sampleRate, simulationSampleRate);
    // Adds nothing when the target is already reached; otherwise the last step may run past it.
    while (mClock->GetCurrentSampleNumber() < target) {
        mClock->Advance(mClockGenerator.AdvanceByHalfPeriod(1.0));
        mClock->Transition();
    }
    *simulationChannels = mGroup.GetArray();
    return mGroup.GetCount();
}
