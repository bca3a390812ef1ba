#pragma once

#include "vantix_interface/discovery/DevicesManager.h"

#include <condition_variable>
#include <mutex>

// A devices manager without a bus: it finds no device, so its first scan completes the initial scan at once, and it
// holds only the simulated devices its owner adds. For builds and machines without a USB transport.
class SimulatedOnlyDevicesManager : public DevicesManager {
public:
    SimulatedOnlyDevicesManager() = default;
    ~SimulatedOnlyDevicesManager() override;

protected:
    void PollDevicesThread() override;

private:
    // Guards mStopping; a leaf lock.
    std::mutex mStopMutex;
    std::condition_variable mStopCondition;
    bool mStopping = false;
};
