// An open device: opening and closing its file, configurations and interfaces, control transfers, bulk and interrupt
// transfers as URBs, and string and descriptor requests.

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDescriptorParsing.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDevHandle.h"

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxUrbSize = 16384;
constexpr int kDescriptorTimeout = 1000;
constexpr int kStringDescriptorSize = 255;
constexpr unsigned char kRequestGetDescriptor = 6;
constexpr int kConfigurationHeaderSize = 8;

// The negated errno of a failed request, with the error text set from `format` (whose last argument is the system's
// error text).
template <typename... Arguments>
int Fail(int error, const char* format, Arguments... arguments) {
    UsbDevfsState::SetErrorText(format, arguments..., std::strerror(error));
    return -error;
}

enum class OwnUrb { Completed, TimedOut, Failed };

struct OwnUrbWait {
    OwnUrb outcome;
    int error; // errno for Failed
};

// Reaps until `urb` comes back, parking other callers' completions on the handle. Ends at the deadline, if one is
// given, or when a reap fails (a gone device holds no more completions).
OwnUrbWait ReapOwnUrb(usb_dev_handle* dev, usbdevfs_urb* urb, std::optional<SteadyClock::time_point> deadline) {
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    for (;;) {
        const UrbReap reap = dev->completions.Reap(backend, dev->fd, urb, nullptr);
        switch (reap.outcome) {
            case UrbReapOutcome::Expected:
                return {OwnUrb::Completed, 0};
            case UrbReapOutcome::Owned:
            case UrbReapOutcome::Other:
                break;
            case UrbReapOutcome::Nothing:
                if (reap.error != EAGAIN) {
                    return {OwnUrb::Failed, reap.error};
                }
                if (deadline && SteadyClock::now() >= *deadline) {
                    return {OwnUrb::TimedOut, 0};
                }
                backend.WaitForCompletion(dev->fd, 1);
                break;
            case UrbReapOutcome::Failed:
                return {OwnUrb::Failed, EIO};
        }
    }
}

struct UrbRetirement {
    bool reaped;    // false when the file gives no more completions while the kernel may still hold the URB
    bool completed; // the URB completed before the cancel took hold: it carries its own result
};

// Cancels a URB that has not come back and reaps until it does, so that no later transfer sees its completion. The
// kernel refuses to cancel a URB that has already completed (EINVAL); one that completes while the cancel runs comes
// back with status 0, a cancelled one with -ENOENT (-ECONNRESET on older kernels).
UrbRetirement RetireUrb(usb_dev_handle* dev, usbdevfs_urb* urb) {
    bool refused = false;
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_DISCARDURB, urb) < 0) {
        refused = errno == EINVAL;
        if (!refused) {
            UsbDevfsState::Debug(1, "error discarding URB: %s", std::strerror(errno));
        }
    }
    const bool reaped = ReapOwnUrb(dev, urb, std::nullopt).outcome == OwnUrb::Completed;
    return {reaped, reaped && (refused || urb->status == 0)};
}

// The result of a URB that completed with an error status. A stalled endpoint stays halted until its halt is cleared,
// so the next transfer on it can go through.
int FailedUrb(usb_dev_handle* dev, int endpoint, int status) {
    const int error = status < 0 ? -status : EIO;
    if (error == EPIPE) {
        usb_clear_halt(dev, static_cast<unsigned int>(endpoint));
    }
    return Fail(error, "URB completed with an error: %s");
}

// A bulk or interrupt transfer in URBs of at most 16 KiB; a short URB ends it.
//
// The URB, and for IN a buffer of its own that its data is copied out of, live in one heap block rather than on the
// stack or in the caller's buffer: when the transfer cannot reap its URB back (the device left while the kernel still
// held it), the handle adopts the block until the file is closed, so the kernel's late completion writes into memory
// that nothing else uses.
int UrbTransfer(usb_dev_handle* dev, int endpoint, unsigned char type, char* bytes, int size, int timeout) {
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    std::optional<SteadyClock::time_point> deadline;
    if (timeout != 0) {
        deadline = SteadyClock::now() + std::chrono::milliseconds(timeout);
    }
    const bool in = (endpoint & 0x80) != 0;
    const size_t inSize = in ? static_cast<size_t>(std::clamp(size, 0, kMaxUrbSize)) : 0;
    void* block = backend.Allocate(sizeof(usbdevfs_urb) + inSize);
    if (block == nullptr) {
        UsbDevfsState::SetErrorNumber(-ENOMEM);
        return -ENOMEM;
    }
    auto* urb = static_cast<usbdevfs_urb*>(block);
    char* inData = static_cast<char*>(block) + sizeof(usbdevfs_urb);
    int done = 0;
    int result = 0;
    for (;;) {
        const int requested = std::min(size - done, kMaxUrbSize);
        *urb = usbdevfs_urb{};
        urb->type = type;
        urb->endpoint = static_cast<unsigned char>(endpoint);
        urb->buffer = in ? inData : bytes + done;
        urb->buffer_length = requested;
        urb->usercontext = nullptr; // a command's URB: no stream owns it
        if (backend.Ioctl(dev->fd, USBDEVFS_SUBMITURB, urb) < 0) {
            result = Fail(errno, "error submitting URB: %s");
            break;
        }
        const OwnUrbWait wait = ReapOwnUrb(dev, urb, deadline);
        bool late = false;
        if (wait.outcome != OwnUrb::Completed) {
            const bool timedOut = wait.outcome == OwnUrb::TimedOut;
            result = timedOut ? -ETIMEDOUT : Fail(wait.error, "error reaping URB: %s");
            const UrbRetirement retired = RetireUrb(dev, urb);
            if (!retired.reaped) {
                dev->completions.Adopt(std::span(&urb, 1), {});
                return result;
            }
            // A URB that completed between the deadline and the cancel reached the device (an OUT command has
            // stepped the device's scrambler): the transfer reports what it did, and ends with it.
            if (!timedOut || !retired.completed) {
                break;
            }
            late = true;
        }
        if (urb->status != 0) {
            result = FailedUrb(dev, endpoint, urb->status);
            break;
        }
        const int received = std::clamp(urb->actual_length, 0, std::max(requested, 0));
        if (in && received > 0) {
            std::memcpy(bytes + done, inData, static_cast<size_t>(received));
        }
        done += received;
        if (late || done >= size || received != requested) {
            result = done;
            break;
        }
    }
    std::free(block);
    return result;
}

} // namespace

int usb_os_open(usb_dev_handle* dev) {
    const std::string path = UsbDevfsState::DeviceFilePath(dev->bus, dev->device);
    dev->fd = UsbDevfsBackend::Current().OpenDeviceFile(path.c_str());
    if (dev->fd < 0) {
        return Fail(errno, "failed to open %s: %s", path.c_str());
    }
    return 0;
}

int usb_os_close(usb_dev_handle* dev) {
    if (dev->fd < 0) {
        return 0;
    }
    const int fd = dev->fd;
    dev->fd = -1;
    if (UsbDevfsBackend::Current().Close(fd) == -1) {
        return Fail(errno, "tried to close device fd %d: %s", fd);
    }
    return 0;
}

usb_dev_handle* usb_open(struct usb_device* dev) {
    void* memory = UsbDevfsBackend::Current().Allocate(sizeof(usb_dev_handle));
    if (memory == nullptr) {
        UsbDevfsState::SetErrorNumber(-ENOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    auto* handle = new (memory) usb_dev_handle;
    handle->device = dev;
    handle->bus = dev->bus;
    const int opened = usb_os_open(handle);
    if (opened < 0) {
        handle->~usb_dev_handle();
        std::free(memory);
        errno = -opened;
        return nullptr;
    }
    return handle;
}

int usb_close(usb_dev_handle* dev) {
    usb_os_close(dev);
    // The file is closed: the kernel has let go of every URB, so the destructor frees what streams had to leave.
    dev->~usb_dev_handle();
    std::free(dev);
    return 0;
}

struct usb_device* usb_device(usb_dev_handle* dev) {
    return dev->device;
}

int usb_set_configuration(usb_dev_handle* dev, int configuration) {
    unsigned int value = static_cast<unsigned int>(configuration);
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_SETCONFIGURATION, &value) < 0) {
        return Fail(errno, "could not set config %d: %s", configuration);
    }
    dev->config = configuration;
    return 0;
}

int usb_claim_interface(usb_dev_handle* dev, int interface) {
    unsigned int value = static_cast<unsigned int>(interface);
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_CLAIMINTERFACE, &value) < 0) {
        const int error = errno;
        if (error == EBUSY && UsbDevfsState::DebugLevel() > 0) {
            UsbDevfsState::PrintError(
                "usb_claim_interface: %s is busy or not writable: check that you may write to it, and that the "
                "system's hot-plug rules give you the device\n",
                UsbDevfsState::DeviceFilePath(dev->bus, dev->device).c_str());
        }
        return Fail(error, "could not claim interface %d: %s", interface);
    }
    dev->interface = interface;
    return 0;
}

int usb_release_interface(usb_dev_handle* dev, int interface) {
    unsigned int value = static_cast<unsigned int>(interface);
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_RELEASEINTERFACE, &value) < 0) {
        return Fail(errno, "could not release intf %d: %s", interface);
    }
    dev->interface = -1;
    return 0;
}

int usb_set_altinterface(usb_dev_handle* dev, int alternate) {
    if (dev->interface < 0) {
        UsbDevfsState::SetErrorNumber(-EINVAL);
        return -EINVAL;
    }
    usbdevfs_setinterface setting{static_cast<unsigned int>(dev->interface), static_cast<unsigned int>(alternate)};
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_SETINTERFACE, &setting) < 0) {
        return Fail(errno, "could not set alt intf %d/%d: %s", dev->interface, alternate);
    }
    dev->altsetting = alternate;
    return 0;
}

int usb_resetep(usb_dev_handle* dev, unsigned int endpoint) {
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_RESETEP, &endpoint) < 0) {
        return Fail(errno, "could not reset ep %d: %s", static_cast<int>(endpoint));
    }
    return 0;
}

int usb_clear_halt(usb_dev_handle* dev, unsigned int endpoint) {
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_CLEAR_HALT, &endpoint) < 0) {
        return Fail(errno, "could not clear/halt ep %d: %s", static_cast<int>(endpoint));
    }
    return 0;
}

int usb_reset(usb_dev_handle* dev) {
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_RESET, nullptr) < 0) {
        return Fail(errno, "could not reset: %s");
    }
    return 0;
}

int usb_get_driver_np(usb_dev_handle* dev, int interface, char* name, unsigned int namelen) {
    usbdevfs_getdriver driver{};
    driver.interface = static_cast<unsigned int>(interface);
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_GETDRIVER, &driver) < 0) {
        return Fail(errno, "could not get bound driver: %s");
    }
    if (namelen > 0) {
        const size_t length = std::min<size_t>(strnlen(driver.driver, sizeof(driver.driver)), namelen - 1);
        std::memcpy(name, driver.driver, length);
        name[length] = '\0';
    }
    return 0;
}

int usb_detach_kernel_driver_np(usb_dev_handle* dev, int interface) {
    usbdevfs_ioctl command{};
    command.ifno = interface;
    command.ioctl_code = static_cast<int>(static_cast<unsigned int>(USBDEVFS_DISCONNECT));
    command.data = nullptr;
    if (UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_IOCTL, &command) < 0) {
        return Fail(errno, "could not detach kernel driver from interface %d: %s", interface);
    }
    return 0;
}

int usb_control_msg(
    usb_dev_handle* dev, int requesttype, int request, int value, int index, char* bytes, int size, int timeout) {
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = static_cast<uint8_t>(requesttype);
    transfer.bRequest = static_cast<uint8_t>(request);
    transfer.wValue = static_cast<uint16_t>(value);
    transfer.wIndex = static_cast<uint16_t>(index);
    transfer.wLength = static_cast<uint16_t>(size);
    transfer.timeout = static_cast<uint32_t>(timeout);
    transfer.data = bytes;
    const int result = UsbDevfsBackend::Current().Ioctl(dev->fd, USBDEVFS_CONTROL, &transfer);
    if (result < 0) {
        return Fail(errno, "error sending control message: %s");
    }
    return result;
}

int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout) {
    return UrbTransfer(dev, ep, USBDEVFS_URB_TYPE_BULK, const_cast<char*>(bytes), size, timeout);
}

int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout) {
    return UrbTransfer(dev, ep | 0x80, USBDEVFS_URB_TYPE_BULK, bytes, size, timeout);
}

int usb_interrupt_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout) {
    return UrbTransfer(dev, ep, USBDEVFS_URB_TYPE_INTERRUPT, const_cast<char*>(bytes), size, timeout);
}

int usb_interrupt_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout) {
    return UrbTransfer(dev, ep | 0x80, USBDEVFS_URB_TYPE_INTERRUPT, bytes, size, timeout);
}

int usb_get_string(usb_dev_handle* dev, int index, int langid, char* buf, size_t buflen) {
    return usb_control_msg(dev, 0x80, kRequestGetDescriptor, (USB_DT_STRING << 8) + index, langid, buf,
                           static_cast<int>(std::min<size_t>(buflen, UINT16_MAX)), kDescriptorTimeout);
}

int usb_get_string_simple(usb_dev_handle* dev, int index, char* buf, size_t buflen) {
    if (buflen == 0) {
        // No room even for the terminating zero.
        UsbDevfsState::SetErrorNumber(-EINVAL);
        return -EINVAL;
    }
    char descriptor[kStringDescriptorSize] = {};
    int result = usb_get_string(dev, 0, 0, descriptor, sizeof(descriptor));
    if (result < 0) {
        return result;
    }
    if (result < 4) {
        return -EIO;
    }
    const int language = static_cast<unsigned char>(descriptor[2]) | (static_cast<unsigned char>(descriptor[3]) << 8);
    std::memset(descriptor, 0, sizeof(descriptor));
    result = usb_get_string(dev, index, language, descriptor, sizeof(descriptor));
    if (result < 0) {
        return result;
    }
    const auto length = static_cast<unsigned char>(descriptor[0]);
    if (descriptor[1] != USB_DT_STRING) {
        return -EIO;
    }
    if (length > result) {
        return -EFBIG;
    }
    // UTF-16LE code units to single chars: a unit with a high byte becomes '?'. A trailing odd byte is no unit.
    size_t written = 0;
    for (int unit = 2; unit + 1 < length && written < buflen - 1; unit += 2) {
        buf[written++] = descriptor[unit + 1] != 0 ? '?' : descriptor[unit];
    }
    buf[written] = '\0';
    return static_cast<int>(written);
}

int usb_get_descriptor(usb_dev_handle* dev, unsigned char type, unsigned char index, void* buf, int size) {
    std::memset(buf, 0, static_cast<size_t>(size));
    return usb_control_msg(dev, 0x80, kRequestGetDescriptor, (type << 8) + index, 0, static_cast<char*>(buf), size,
                           kDescriptorTimeout);
}

int usb_get_descriptor_by_endpoint(
    usb_dev_handle* dev, int ep, unsigned char type, unsigned char index, void* buf, int size) {
    std::memset(buf, 0, static_cast<size_t>(size));
    return usb_control_msg(dev, ep | 0x80, kRequestGetDescriptor, (type << 8) + index, 0, static_cast<char*>(buf), size,
                           kDescriptorTimeout);
}

int usb_fetch_and_parse_descriptors(usb_dev_handle* dev) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    struct usb_device* device = dev->device;
    const int count = device->descriptor.bNumConfigurations;
    if (count > USB_DEVFS_MAX_CONFIGURATIONS) {
        UsbDevfsState::Debug(1, "Too many configurations (%d > %d)\n", count, USB_DEVFS_MAX_CONFIGURATIONS);
        return -EOVERFLOW;
    }
    if (count < 1) {
        UsbDevfsState::Debug(1, "Not enough configurations (%d < %d)\n", count, 1);
        return -EINVAL;
    }
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    usb_destroy_configuration(device);
    device->config = static_cast<struct usb_config_descriptor*>(
        backend.AllocateZeroed(static_cast<size_t>(count) * sizeof(struct usb_config_descriptor)));
    if (device->config == nullptr) {
        UsbDevfsState::Debug(1, "Unable to allocate memory for config descriptor\n");
        return -ENOMEM;
    }
    int failure = 0;
    for (int index = 0; index < count && failure == 0; ++index) {
        unsigned char header[kConfigurationHeaderSize];
        int result = usb_get_descriptor(dev, USB_DT_CONFIG, static_cast<unsigned char>(index), header, sizeof(header));
        if (result < kConfigurationHeaderSize) {
            if (result < 0) {
                UsbDevfsState::Debug(1, "Unable to get descriptor (%d)\n", result);
                failure = result;
            } else {
                UsbDevfsState::Debug(1, "Config descriptor too short (expected %d, got %d)\n", kConfigurationHeaderSize,
                                     result);
                failure = -EIO;
            }
            break;
        }
        const int total = header[2] | (header[3] << 8);
        if (total < USB_DT_CONFIG_SIZE) {
            UsbDevfsState::Debug(1, "Config descriptor too short (expected %d, got %d)\n", USB_DT_CONFIG_SIZE, total);
            failure = -EIO;
            break;
        }
        auto* set = static_cast<unsigned char*>(backend.Allocate(static_cast<size_t>(total)));
        if (set == nullptr) {
            UsbDevfsState::Debug(1, "Unable to allocate memory for descriptors\n");
            failure = -ENOMEM;
            break;
        }
        result = usb_get_descriptor(dev, USB_DT_CONFIG, static_cast<unsigned char>(index), set, total);
        if (result < total) {
            if (result < 0) {
                UsbDevfsState::Debug(1, "Unable to get descriptor (%d)\n", result);
                failure = result;
            } else {
                UsbDevfsState::Debug(1, "Config descriptor too short (expected %d, got %d)\n", total, result);
                failure = -EIO;
            }
            std::free(set);
            break;
        }
        const int left = ParseUsbConfiguration(&device->config[index], set, total);
        if (left > 0) {
            UsbDevfsState::Debug(2, "Descriptor data still left\n");
        } else if (left < 0) {
            UsbDevfsState::Debug(2, "Unable to parse descriptors\n");
        }
        std::free(set);
    }
    if (failure != 0) {
        usb_destroy_configuration(device);
    }
    return failure;
}
