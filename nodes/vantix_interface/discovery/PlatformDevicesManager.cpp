#include "vantix_interface/discovery/PlatformDevicesManager.h"

#include "vantix_interface/discovery/SimulatedOnlyDevicesManager.h"

std::unique_ptr<DevicesManager> CreatePlatformDevicesManager() {
    // No USB scan in this build yet: only simulated devices are offered.
    return std::make_unique<SimulatedOnlyDevicesManager>();
}
