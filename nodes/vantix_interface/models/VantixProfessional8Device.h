/*
 * Fixes the channel count of the professional base at 8. No power override is offered, since
 * channels 0 to 7 stay toggleable at every USB speed.
 */
#pragma once

#include "vantix_interface/models/VantixProfessionalDevice.h"

#include <memory>
#include <utility>

// The 8-channel professional model (type 6).
class VantixProfessional8Device : public VantixProfessionalDevice {
public:
    VantixProfessional8Device(std::shared_ptr<UsbDevice> usbDevice, ProgressCallback progress)
        : VantixProfessionalDevice(std::move(usbDevice), 8, std::move(progress), false) {}
    explicit VantixProfessional8Device(DeviceId fakeDeviceId) : VantixProfessionalDevice(fakeDeviceId, 8, false) {}
    ~VantixProfessional8Device() override { EndCapture(); }
};
