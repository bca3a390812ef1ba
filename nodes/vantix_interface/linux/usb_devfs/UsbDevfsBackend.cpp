/*
 * Carries the USB layer's system calls and allocations through one replaceable object. Callers
 * fetch it with Current, and Replace swaps it atomically, so another implementation can stand in
 * for the kernel.
 */
#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

// The kernel itself.
class SystemUsbDevfsBackend final : public UsbDevfsBackend {
public:
    int Open(const char* path, int flags) override { return ::open(path, flags); }
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }

    // A usbfs file polls writable while it holds a completed URB. A file that reports an error or hang-up (an
    // unplugged device) would wake at once, so the wait then sleeps instead of spinning.
    void WaitForCompletion(int fd, int milliseconds) override {
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, milliseconds);
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
            // nanosleep writes the unslept time back into pause, so a signal does not lengthen the
            // wait. 1500 ms starts as 1 s and 500000000 ns.
            while (::nanosleep(&pause, &pause) == -1 && errno == EINTR) {
            }
        }
    }

    void* Allocate(std::size_t size) override { return std::malloc(size); }
};

SystemUsbDevfsBackend gSystemBackend;
std::atomic<UsbDevfsBackend*> gBackend{&gSystemBackend};

} // namespace

// Goes through the virtual Allocate, so a replacement backend controls these allocations too.
void* UsbDevfsBackend::AllocateZeroed(std::size_t size) {
    void* memory = Allocate(size);
    if (memory != nullptr) {
        std::memset(memory, 0, size);
    }
    return memory;
}

int UsbDevfsBackend::OpenDeviceFile(const char* path, bool* readOnly) {
    int fd = Open(path, O_RDWR | O_CLOEXEC);
    const bool writable = fd >= 0;
    if (!writable) {
        // Falls back to read-only access; if this fails as well, the result is negative and errno
        // comes from this second attempt.
        fd = Open(path, O_RDONLY | O_CLOEXEC);
    }
    if (readOnly != nullptr) {
        *readOnly = !writable;
    }
    return fd;
}

UsbDevfsBackend& UsbDevfsBackend::Current() {
    return *gBackend.load(std::memory_order_acquire);
}

// Returns the previous backend so the caller can restore it; null selects the system one. The
// caller keeps ownership and must keep the object alive while in use.
UsbDevfsBackend* UsbDevfsBackend::Replace(UsbDevfsBackend* backend) {
    return gBackend.exchange(backend != nullptr ? backend : &gSystemBackend, std::memory_order_acq_rel);
}
