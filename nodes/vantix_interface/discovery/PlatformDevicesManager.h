#pragma once

#include "vantix_interface/discovery/DevicesManager.h"

#include <memory>

// The devices manager of this build's platform: the one place that names it, for the devices facade.
std::unique_ptr<DevicesManager> CreatePlatformDevicesManager();
