#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/models/GenericDevice.h"
#include "vantix_interface/settings/DeviceType.h"

#include <memory>

class UsbDevice;

// A blank FX2 board (type 9) running the blank-board firmware: not a capture device, but the means to make one. A
// model's firmware can be loaded into its RAM at once, or the model's USB ids written to the boot record of its EEPROM,
// which the controller reads at its next power-up. Transfer failures reach the caller as the USB device reports them.
class UnprogrammedDevice : public GenericDevice {
public:
    explicit UnprogrammedDevice(const std::shared_ptr<UsbDevice>& usbDevice);
    ~UnprogrammedDevice() override;

    // Loads the firmware image of `type` into the controller's RAM and starts it: Vantix, Vantix16 or the blank-board
    // firmware itself (UnprogrammedFx2); another type is a programming error ("Unknown type").
    void WriteFirmware(DeviceType type);
    void WriteVantixFirmware();
    void WriteVantix16Firmware();

    // Writes the "C0" boot record with these ids (request 0xA2), and reads it back: the product id in the high 16 bits,
    // the vendor id in the low 16 bits.
    void SetVidPid(U16 vendorId, U16 productId);
    U32 GetVidPid();

private:
    std::shared_ptr<UsbDevice> mUsbDevice;
};
