#pragma once

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"

// Parses the descriptor set of one configuration from `buffer`, which holds `length` bytes: the configuration's own
// wTotalLength is trusted only as far as the buffer reaches. Returns the bytes left over, or -1 with the message
// printed; what was parsed until then stays in `config` for usb_destroy_configuration.
int ParseUsbConfiguration(struct usb_config_descriptor* config, const unsigned char* buffer, int length);
