#pragma once

#include "vantix_interface/features/Fx3DeviceFeatures.h"
#include "vantix_interface/models/GenericDevice.h"
#include "vantix_interface/usb/UsbDevice.h"
#include "vantix_interface/usb/UsbEndpoint.h"

#include <memory>

// A board with an FX3 controller whose firmware names no model: the devices manager announces it so that it can be
// programmed. It holds the USB device and an FX3 command object over the command endpoints 0x01 and 0x81, and is no
// capture device. Building it sends nothing to the board.
class UnprogrammedFx3Device : public GenericDevice {
public:
    explicit UnprogrammedFx3Device(std::shared_ptr<UsbDevice> usbDevice);
    ~UnprogrammedFx3Device() override;

    const UsbEndpoint& GetOutEndpoint() const { return mOutEndpoint; }
    const UsbEndpoint& GetInEndpoint() const { return mInEndpoint; }
    Fx3DeviceFeatures& GetFx3Features() { return *mFx3Features; }

private:
    UsbEndpoint mOutEndpoint;
    UsbEndpoint mInEndpoint;
    std::shared_ptr<UsbDevice> mUsbDevice;
    std::unique_ptr<Fx3DeviceFeatures> mFx3Features;
};
