#include "vantix_interface/discovery/PlatformDevicesManager.h"

#if defined(_WIN32)
#include "vantix_interface/windows/WindowsDevicesManager.h"
#elif defined(__linux__)
#include "vantix_interface/linux/LinuxDevicesManager.h"
#else
#include "vantix_interface/discovery/SimulatedOnlyDevicesManager.h"
#endif

std::unique_ptr<DevicesManager> CreatePlatformDevicesManager() {
#if defined(_WIN32)
    return std::make_unique<WindowsDevicesManager>();
#elif defined(__linux__)
    return std::make_unique<LinuxDevicesManager>();
#else
    // No USB transport in this build: only simulated devices are offered.
    return std::make_unique<SimulatedOnlyDevicesManager>();
#endif
}
