#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/usb/UsbEndpoint.h"

#include <memory>
#include <vector>

class UsbDevice;

// The commands of the FX2 controller firmware, sent on the command endpoints: the configuration EEPROM (read, write,
// the boot record with the USB vendor and product ids), a one-byte query, and on top of the EEPROM the device's
// permanent 64-bit id. Fx3DeviceFeatures replaces what differs on the FX3.
//
// Every answer of the device that does not check out, and every request past the limits below, throws
// RecoverableException with its text: nothing a device answers ends the process. Each command and its reply run under
// the device's command lock.
class Fx2DeviceFeatures {
public:
    // EEPROM address of the device id (8 bytes, little-endian).
    static constexpr U16 kDeviceIdAddress = 8;

    Fx2DeviceFeatures(std::shared_ptr<UsbDevice> usbDevice, UsbEndpoint commandOut, UsbEndpoint commandIn);
    // The professional models keep an Fx3DeviceFeatures behind this type.
    virtual ~Fx2DeviceFeatures();
    Fx2DeviceFeatures(const Fx2DeviceFeatures&) = delete;
    Fx2DeviceFeatures& operator=(const Fx2DeviceFeatures&) = delete;

    // Writes `data` at `address`; at most 59 bytes on the FX2 (one 64-byte packet), and only the address is bounded:
    // the caller keeps the data inside the 256 bytes.
    virtual void WriteEeprom(U16 address, const std::vector<U8>& data);
    // Reads `length` bytes (at most GetMaxCommandLength) inside the EEPROM. The reply is read up to 3 times.
    virtual void ReadEeprom(U16 address, U8* buffer, U16 length);
    // Writes the boot record at address 0 (and, on the FX2, checks it by reading it back).
    virtual void SetVidPid(U16 vendorId, U16 productId);
    // From the boot record: the product id in the high 16 bits, the vendor id in the low 16 bits.
    virtual U32 GetVidPid();
    // The controller's one-byte answer to command 0x82; nothing in the system interprets it.
    virtual U8 ReadControllerByte();
    // Restarts the controller, which re-enumerates. The FX2 firmware has no such command.
    virtual void ResetAndReEnumerate();
    // The longest command packet, and the longest EEPROM read, the firmware takes.
    virtual int GetMaxCommandLength() const { return 64; }
    virtual int GetEepromSize() const { return 256; }

    // Writes the id at address 8 and checks it by reading it back.
    void SetIdToDevice(U64 id);
    // The id stored at address 8. A blank or erased EEPROM (high 32 bits all zeros or all ones) holds none: with
    // `create` a new random id is written first and returned; without, the raw value is returned.
    U64 GetIdFromDevice(bool create);

protected:
    // One command with no reply.
    void SendCommand(const std::vector<U8>& command) const;
    // The EEPROM read exchange once the request is checked: the command, then up to 3 reads of the reply.
    void ReadEepromExchange(const std::vector<U8>& command, U8* buffer, U16 length) const;

    std::shared_ptr<UsbDevice> mUsbDevice;
    UsbEndpoint mCommandOutEndpoint;
    UsbEndpoint mCommandInEndpoint;
};
