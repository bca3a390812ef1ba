#include "vantix_interface/discovery/PlatformDevicesManager.h"

#if defined(_WIN32)
#include "vantix_interface/windows/WindowsDevicesManager.h"
#else
#include "vantix_interface/discovery/SimulatedOnlyDevicesManager.h"
#endif

std::unique_ptr<DevicesManager> CreatePlatformDevicesManager() {
#if defined(_WIN32)
    return std::make_unique<WindowsDevicesManager>();
#else
    // No USB scan in this build yet: only simulated devices are offered.
    return std::make_unique<SimulatedOnlyDevicesManager>();
#endif
}
