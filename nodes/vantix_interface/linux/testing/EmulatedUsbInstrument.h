#pragma once

#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbDevice.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include <functional>
#include <memory>

namespace LinuxUsbTesting {

// An emulated instrument behind a scripted usbfs device, so that a device model runs over the real Linux transport
// and USB layer: the emulated firmware of FakeUsbDevice (its scrambler in the device role, its commands, RAM and
// EEPROM) receives the bulk commands on endpoint 0x01, answers on 0x81 and serves the vendor control requests and RAM
// writes; the stream endpoint 0x82 delivers the default byte pattern (each byte the low 8 bits of its offset in the
// stream). The firmware of its type runs from the start and the model commands are installed.
//
// The firmware runs under the scripted usbfs's lock: scripts of its FakeUsbDevice must not call the scripted device.
class EmulatedUsbInstrument {
public:
    EmulatedUsbInstrument(UsbDevfsTesting::ScriptedUsbDevice& device, DeviceType type);
    ~EmulatedUsbInstrument();
    EmulatedUsbInstrument(const EmulatedUsbInstrument&) = delete;
    EmulatedUsbInstrument& operator=(const EmulatedUsbInstrument&) = delete;

    // The emulated firmware, for scripts and observations (its own host side is not used).
    FakeUsbDevice& Firmware();

    // Runs `action` inside the device's script each time a downloaded program starts (the FX2's CPU leaves reset, or
    // the FX3's entry record arrives); like every script it must not call the scripted device.
    void OnProgramStart(std::function<void()> action);

private:
    class FirmwareDevice;

    static UsbDevfsTesting::ControlHandler MakeControlHandler(std::shared_ptr<FirmwareDevice> firmware,
                                                              std::function<void()> onProgramStart);

    UsbDevfsTesting::ScriptedUsbDevice& mDevice;
    // Shared with the scripts of the scripted device, which may outlive this object.
    std::shared_ptr<FirmwareDevice> mFirmware;
};

} // namespace LinuxUsbTesting
