#include "vantix_interface/windows/UnprogrammedFx3Device.h"

namespace {

constexpr U8 kCommandOutAddress = 0x01;
constexpr U8 kCommandInAddress = 0x81;

} // namespace

UnprogrammedFx3Device::UnprogrammedFx3Device(std::shared_ptr<UsbDevice> usbDevice) : mUsbDevice(std::move(usbDevice)) {
    // A missing endpoint stays empty; a later one with the same address replaces an earlier one.
    for (const UsbEndpoint& endpoint : mUsbDevice->GetEndpoints()) {
        if (endpoint.GetAddress() == kCommandOutAddress) {
            mOutEndpoint = endpoint;
        } else if (endpoint.GetAddress() == kCommandInAddress) {
            mInEndpoint = endpoint;
        }
    }
    mFx3Features = std::make_unique<Fx3DeviceFeatures>(mUsbDevice, mOutEndpoint, mInEndpoint);
}

UnprogrammedFx3Device::~UnprogrammedFx3Device() {
    // The command object goes before the USB device it uses.
    mFx3Features.reset();
    mUsbDevice.reset();
}
