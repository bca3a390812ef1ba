/*
 * Reports a single empty scan, then parks the polling thread until the destructor wakes it.
 */
#include "vantix_interface/discovery/SimulatedOnlyDevicesManager.h"

SimulatedOnlyDevicesManager::~SimulatedOnlyDevicesManager() {
    {
        // Set under the mutex, so the flag cannot change between the waiting thread's check and
        // its sleep, which would lose the wake-up.
        std::lock_guard lock(mStopMutex);
        mStopping = true;
    }
    mStopCondition.notify_all();
    StopPollThread();
}

void SimulatedOnlyDevicesManager::PollDevicesThread() {
    ReportInitialScanAfterScan(0, 0);
    std::unique_lock lock(mStopMutex);
    mStopCondition.wait(lock, [this] { return mStopping; });
}
