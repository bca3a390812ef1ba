#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/common/ProcessWideCallback.h"
#include "vantix_interface/settings/DeviceId.h"

#include <atomic>
#include <string>

// Process-wide values of the device layer, one each per process (not per devices manager). The devices manager sets
// them; device code deep inside the models and the transports reads them.

// A message for the user (an unresponsive device, a connection that failed). Empty until set.
extern ProcessWideCallback<void(const std::string&)> gDeviceMessageCallback;

// Asked by the 16-channel model when it chooses its FPGA image: true selects the high-voltage image. Empty until set.
extern ProcessWideCallback<bool(DeviceId)> gVantix16VoltageModeCallback;

// The largest stream transfer in bytes; 0 (the start value) means that no limit was set.
extern std::atomic<U32> gMaxTransferSizeLimit;
