#pragma once

#include "vantix_interface/common/RecoverableException.h"

#include <cerrno>
#include <string>

// A device file that could not be opened, or whose interface could not be claimed, with the system's error number:
// the hot-plug scan tells a refusal (no permission, another program holds the device) from a device that is not there.
class UsbOpenException : public RecoverableException {
public:
    UsbOpenException(const std::string& message, int error) : RecoverableException(message), mError(error) {}

    // The positive errno.
    int GetError() const { return mError; }

    // The device left the bus, or its file is gone or not there yet.
    static bool IsDeviceGone(int error) { return error == ENOENT || error == ENODEV; }
    // The user may not write the device file.
    static bool IsPermissionRefusal(int error) { return error == EACCES || error == EPERM; }

private:
    int mError;
};
