#pragma once

// Kept free of the device layer's integer names: the unit behind it speaks the analyzer SDK, whose names differ.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class SimulationChannelDescriptor;
class SimulationChannelDescriptorGroup;

// A fake-data generator that behaves as a protocol analyzer's simulation does: its channels are descriptors of an SDK
// descriptor group, and each call extends them up to the sample asked for (converted to each descriptor's rate),
// recording the scripted transitions that fall before it. A channel may lag: it then records only transitions more
// than `lag` samples behind that point, as a generator that cannot keep up. Channels are added before the capture.
class ScriptedSimulation {
public:
    using Generator =
        std::function<uint32_t(uint64_t newestSample, uint32_t sampleRate, SimulationChannelDescriptor** descriptors)>;
    struct Request {
        uint64_t mNewestSample;
        uint32_t mSampleRate;
    };

    ScriptedSimulation();
    ~ScriptedSimulation();
    ScriptedSimulation(const ScriptedSimulation&) = delete;
    ScriptedSimulation& operator=(const ScriptedSimulation&) = delete;

    // A channel of device `deviceId` at `sampleRate`, starting high or low, toggling at `transitions` (ascending,
    // at the channel's rate).
    void AddChannel(uint64_t deviceId,
                    uint32_t channelIndex,
                    uint32_t sampleRate,
                    bool initialHigh,
                    std::vector<uint64_t> transitions,
                    uint64_t lag = 0);
    // The generator to add to a device; it refers to this object.
    Generator GetGenerator();
    std::vector<Request> Requests() const;

private:
    struct Script {
        std::vector<uint64_t> mTransitions;
        size_t mNext = 0;
        uint64_t mLag = 0;
    };
    uint32_t Generate(uint64_t newestSample, uint32_t sampleRate, SimulationChannelDescriptor** descriptors);

    std::unique_ptr<SimulationChannelDescriptorGroup> mGroup;
    std::vector<Script> mScripts;
    // Guards mRequests, which the test reads while the simulation thread calls the generator.
    mutable std::mutex mMutex;
    std::vector<Request> mRequests;
};
