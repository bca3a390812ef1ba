/*
 * Fixes the channel count of the professional base at 16. The simulated form needs no power
 * override, because it reports super speed and so offers all 16 channels.
 */
#pragma once

#include "vantix_interface/models/VantixProfessionalDevice.h"

#include <memory>
#include <utility>

// The 16-channel professional model (type 7).
class VantixProfessional16Device : public VantixProfessionalDevice {
public:
    VantixProfessional16Device(std::shared_ptr<UsbDevice> usbDevice,
                               ProgressCallback progress,
                               bool overrideUsb2PowerLimit)
        : VantixProfessionalDevice(std::move(usbDevice), 16, std::move(progress), overrideUsb2PowerLimit) {}
    explicit VantixProfessional16Device(DeviceId fakeDeviceId) : VantixProfessionalDevice(fakeDeviceId, 16, false) {}
    // Runs before the base destructor's own EndCapture, while virtual calls still reach this
    // class.
    ~VantixProfessional16Device() override { EndCapture(); }
};
