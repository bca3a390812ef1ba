#include "vantix_interface/discovery/PlatformDevicesManager.h"

#if defined(__linux__)
#include "vantix_interface/linux/LinuxDevicesManager.h"
#else
#include "vantix_interface/discovery/SimulatedOnlyDevicesManager.h"
#endif

std::unique_ptr<DevicesManager> CreatePlatformDevicesManager() {
#if defined(__linux__)
    return std::make_unique<LinuxDevicesManager>();
#else
    // No USB transport in this build: only simulated devices are offered.
    return std::make_unique<SimulatedOnlyDevicesManager>();
#endif
}
