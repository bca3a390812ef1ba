#pragma once

#include <cstddef>

// The system calls through which the USB layer reaches the kernel's device filesystem: opening and closing device
// files, their ioctl requests, waiting for URB completions, and the allocation of stream buffers. The layer calls
// only the installed backend, so tests can put a scripted usbfs in the kernel's place. Internal: not exported.
//
// Each operation follows its system call's convention: -1 with errno set on failure.
class UsbDevfsBackend {
public:
    virtual ~UsbDevfsBackend() = default;

    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    // Returns once a URB of the file may have completed, or after at most `milliseconds`.
    virtual void WaitForCompletion(int fd, int milliseconds) = 0;
    // Memory for the layer's records, URBs and transfer buffers, released with free (a read transfer's buffer
    // leaves the layer); null when out of memory.
    virtual void* Allocate(std::size_t size) = 0;

    // Allocate, zeroed.
    void* AllocateZeroed(std::size_t size);
    // Opens a device file read-write, else read-only (not inherited by programs the process runs); `readOnly`, when
    // given, tells which. The kernel refuses every request on a device file opened read-only.
    int OpenDeviceFile(const char* path, bool* readOnly = nullptr);

    // The installed backend: the system's unless a test replaced it.
    static UsbDevfsBackend& Current();
    // Installs `backend` (the system's for null) and returns the one it replaces. Only while no USB call runs.
    static UsbDevfsBackend* Replace(UsbDevfsBackend* backend);
};
