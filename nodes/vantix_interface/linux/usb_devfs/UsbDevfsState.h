#pragma once

#include <mutex>
#include <string>

struct usb_bus;
struct usb_device;

// The USB layer's process-wide state besides its exported variables: the lock that guards the bus list, the device
// records and the error state, and the device-filesystem path. Internal: not exported.
class UsbDevfsState {
public:
    // The layer's one process-wide lock (recursive: the layer's functions take it themselves, and callers hold it
    // across several calls). The hot-plug scan holds it through the scan and each new device's open and descriptor
    // copy. Lock order: it may be taken while a device's own I/O lock is held (to report an error); a caller that
    // holds it must not wait for a running stream's I/O lock.
    static std::recursive_mutex& Mutex();

    // The directory that holds the bus directories; empty until usb_os_init finds one.
    static std::string DevfsPath();

    // "<path>/<bus directory>/<device file>".
    static std::string DeviceFilePath(const struct usb_bus* bus, const struct usb_device* device);

    // Forgets the device-filesystem path, so that the next usb_os_init reads USB_DEVFS_PATH again, and releases the
    // bus list with every device record. For tests that switch device trees; only while no USB call runs.
    static void Reset();

    // The debug level of usb_debug, read without a data race among the layer's threads.
    static int DebugLevel();

    // Sets the error text (error kind 1) from a printf format and, at debug level 2 or more, prints
    // "USB error: <text>" on standard error.
    static void SetErrorText(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Sets the error number (error kind 2; `error` negative).
    static void SetErrorNumber(int error);

    // Prints a printf format on standard error when the debug level is at least `level`.
    static void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Prints a printf format on standard output, flushed.
    static void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Prints a printf format on standard error, flushed.
    static void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
