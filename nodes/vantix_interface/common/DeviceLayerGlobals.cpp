/*
 * Defines the header's extern globals once, so that all includers share them.
 */
#include "vantix_interface/common/DeviceLayerGlobals.h"

ProcessWideCallback<void(const std::string&)> gDeviceMessageCallback;
ProcessWideCallback<bool(DeviceId)> gVantix16VoltageModeCallback;
std::atomic<U32> gMaxTransferSizeLimit{0};
