/*
 * Groups a file descriptor with its bus, device and URB completions; each number starts at -1,
 * since 0 is valid.
 */
#pragma once

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/detail/UrbCompletions.h"

// An open device file.
struct usb_dev_handle {
    int fd = -1;
    struct usb_bus* bus = nullptr;
    struct usb_device* device = nullptr;
    int config = -1;
    int interface = -1;
    int altsetting = -1;
    void* impl_info = nullptr; // never set
    UrbCompletions completions;
};
