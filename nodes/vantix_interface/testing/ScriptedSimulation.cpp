/*
 * Plays fixed transition lists through simulation descriptors, so that a test knows exactly when
 * each channel flips. AddChannel pairs a descriptor in the group with a script at the same index,
 * and each generator call moves every descriptor up to the requested time, less the script's lag.
 * Requests are logged under a mutex for Requests to copy.
 */
#include "vantix_interface/testing/ScriptedSimulation.h"

#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"

ScriptedSimulation::ScriptedSimulation() : mGroup(std::make_unique<SimulationChannelDescriptorGroup>()) {}

ScriptedSimulation::~ScriptedSimulation() = default;

void ScriptedSimulation::AddChannel(uint64_t deviceId,
                                    uint32_t channelIndex,
                                    uint32_t sampleRate,
                                    bool initialHigh,
                                    std::vector<uint64_t> transitions,
                                    uint64_t lag) {
    Channel channel(deviceId, channelIndex, ChannelDataType::Digital);
    mGroup->Add(channel, sampleRate, initialHigh ? BitState::High : BitState::Low);
    // The transitions must be ascending sample numbers at this channel's own rate, and the lag
    // counts samples at that rate too.
    mScripts.push_back({std::move(transitions), 0, lag});
}

ScriptedSimulation::Generator ScriptedSimulation::GetGenerator() {
    // Captures this, so the object must stay in place and outlive every copy of the generator.
    return [this](uint64_t newestSample, uint32_t sampleRate, SimulationChannelDescriptor** descriptors) {
        return Generate(newestSample, sampleRate, descriptors);
    };
}

std::vector<ScriptedSimulation::Request> ScriptedSimulation::Requests() const {
    std::lock_guard lock(mMutex);
    return mRequests;
}

uint32_t ScriptedSimulation::Generate(uint64_t newestSample,
                                      uint32_t sampleRate,
                                      SimulationChannelDescriptor** descriptors) {
    {
        // The lock covers only the log. Scripts and descriptors move outside it, so calls to
        // Generate must not overlap.
        std::lock_guard lock(mMutex);
        mRequests.push_back({newestSample, sampleRate});
    }
    SimulationChannelDescriptor* array = mGroup->GetArray();
    for (size_t i = 0; i < mScripts.size(); ++i) {
        SimulationChannelDescriptor& descriptor = array[i];
        Script& script = mScripts[i];
        // The newest sample at this channel's rate, less the lag of a generator that falls behind.
        const uint64_t target = newestSample * descriptor.GetSampleRate() / sampleRate;
        // A request for sample 1000 at rate 100 is sample 500 for a channel at rate 50, and a lag
        // of 20 makes it 480. A lag beyond the target gives 0 instead of wrapping around.
        const uint64_t reached = target > script.mLag ? target - script.mLag : 0;
        // mNext keeps its place between calls, so each transition is played once. One exactly at
        // reached is included.
        while (script.mNext < script.mTransitions.size() && script.mTransitions[script.mNext] <= reached) {
            const uint64_t at = script.mTransitions[script.mNext];
            descriptor.Advance(static_cast<U32>(at - descriptor.GetCurrentSampleNumber()));
            descriptor.Transition();
            ++script.mNext;
        }
        // Covers the quiet stretch after the last flip. A request older than the current position
        // moves nothing, which also keeps the unsigned subtraction from wrapping.
        if (descriptor.GetCurrentSampleNumber() < reached) {
            descriptor.Advance(static_cast<U32>(reached - descriptor.GetCurrentSampleNumber()));
        }
    }
    *descriptors = array;
    return static_cast<uint32_t>(mScripts.size());
}
