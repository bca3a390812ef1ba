#pragma once

#include "vantix_interface/usb/UsbEndpoint.h"

class UsbDevice;

// The responsiveness test of a device whose firmware may already run: the endpoint layout must be the firmware's
// (3 endpoints on the FX3 models, 4 on the others, command OUT 0x01 and reply IN 0x81 among them), and the firmware
// must answer the probe, tried up to 5 times. Returns true or throws RecoverableException with the failure's text,
// after passing "Please unplug, and then reconnect your device" to the device message callback when one is set.
bool IsDeviceResponsive(UsbDevice* device);

// One probe exchange: a fresh scrambler seed on the scheme-B models, the probe command on `out`, one byte back on
// `in`, which must be the probe answer. A RecoverableException on the way counts as a failed probe: returns false.
bool ProbeDevice(UsbDevice* device, const UsbEndpoint& out, const UsbEndpoint& in);
