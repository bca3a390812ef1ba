// The layer's process-wide state: the exported variables, initialisation, the device-filesystem path, the error state
// and the layer's printing.

#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <dirent.h>

struct usb_bus* usb_busses = nullptr;
int usb_debug = 0;
int usb_error_type = 0;
int usb_error_errno = 0;
char usb_error_str[1024] = {};

namespace {

constexpr int kLongestPath = USB_DEVFS_PATH_SIZE - 1;

// The directory that holds the bus directories; guarded by the layer lock.
char gDevfsPath[USB_DEVFS_PATH_SIZE] = {};

std::string Format(const char* format, va_list arguments) {
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

// Whether `path` names a directory that holds at least one entry whose name does not begin with ".".
bool HoldsEntries(const char* path) {
    DIR* directory = ::opendir(path);
    if (directory == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') {
            found = true;
            break;
        }
    }
    ::closedir(directory);
    return found;
}

void StorePath(const char* path) {
    std::snprintf(gDevfsPath, sizeof(gDevfsPath), "%s", path);
}

} // namespace

std::recursive_mutex& UsbDevfsState::Mutex() {
    // Guards usb_busses with every bus and device record, the error state and the device-filesystem path. Taken
    // before a handle's completion lock; see the declaration for its place beside the device I/O locks.
    static std::recursive_mutex mutex;
    return mutex;
}

std::string UsbDevfsState::DevfsPath() {
    std::lock_guard lock(Mutex());
    return gDevfsPath;
}

std::string UsbDevfsState::DeviceFilePath(const struct usb_bus* bus, const struct usb_device* device) {
    std::lock_guard lock(Mutex());
    std::string path = gDevfsPath;
    path += '/';
    path += bus->dirname;
    path += '/';
    path += device->filename;
    return path;
}

void UsbDevfsState::Reset() {
    std::lock_guard lock(Mutex());
    gDevfsPath[0] = '\0';
    while (usb_busses != nullptr) {
        struct usb_bus* bus = usb_busses;
        usb_busses = bus->next;
        while (bus->devices != nullptr) {
            struct usb_device* dev = bus->devices;
            bus->devices = dev->next;
            usb_free_dev(dev);
        }
        usb_free_bus(bus);
    }
}

int UsbDevfsState::DebugLevel() {
    return std::atomic_ref<int>(usb_debug).load(std::memory_order_relaxed);
}

void UsbDevfsState::SetErrorText(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    {
        std::lock_guard lock(Mutex());
        usb_error_type = 1;
        std::snprintf(usb_error_str, sizeof(usb_error_str), "%s", text.c_str());
    }
    Debug(2, "USB error: %s\n", text.c_str());
}

void UsbDevfsState::SetErrorNumber(int error) {
    std::lock_guard lock(Mutex());
    usb_error_type = 2;
    usb_error_errno = error;
}

void UsbDevfsState::Debug(int level, const char* format, ...) {
    if (DebugLevel() < level) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    std::cerr << text << std::flush;
}

void UsbDevfsState::Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    std::cout << text << std::flush;
}

void UsbDevfsState::PrintError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    std::cerr << text << std::flush;
}

void usb_init(void) {
    if (const char* level = std::getenv("USB_DEBUG")) {
        usb_set_debug(static_cast<int>(std::strtol(level, nullptr, 10)));
    }
    usb_os_init();
}

void usb_set_debug(int level) {
    const int previous = UsbDevfsState::DebugLevel();
    if (level != 0 || previous != 0) {
        UsbDevfsState::PrintError("usb_set_debug: Setting debugging level to %d (%s)\n", level,
                                  level != 0 ? "on" : "off");
    }
    std::atomic_ref<int>(usb_debug).store(level, std::memory_order_relaxed);
}

void usb_os_init(void) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    // A value longer than any path the kernel accepts cannot name the directory: it is not cut short into another.
    const char* configured = std::getenv("USB_DEVFS_PATH");
    if (configured != nullptr && std::strlen(configured) <= kLongestPath && HoldsEntries(configured)) {
        StorePath(configured);
    } else {
        UsbDevfsState::Debug(1, "usb_os_init: couldn't find USB VFS in USB_DEVFS_PATH\n");
    }
    if (gDevfsPath[0] == '\0') {
        for (const char* candidate : {"/dev/bus/usb", "/proc/bus/usb"}) {
            if (HoldsEntries(candidate)) {
                StorePath(candidate);
                break;
            }
        }
    }
    if (gDevfsPath[0] != '\0') {
        UsbDevfsState::Debug(1, "usb_os_init: Found USB VFS at %s\n", gDevfsPath);
    } else {
        UsbDevfsState::Debug(1, "usb_os_init: No USB VFS found, is it mounted?\n");
    }
}

char* usb_strerror(void) {
    // A copy per thread, so that a caller reads a whole text while another thread sets the next error.
    thread_local char text[sizeof(usb_error_str)];
    std::lock_guard lock(UsbDevfsState::Mutex());
    switch (usb_error_type) {
        case 0:
            std::snprintf(text, sizeof(text), "No error");
            break;
        case 1:
            std::snprintf(text, sizeof(text), "%s", usb_error_str);
            break;
        case 2:
            if (usb_error_errno > -500000) {
                std::snprintf(text, sizeof(text), "%s", std::strerror(-usb_error_errno));
                break;
            }
            [[fallthrough]];
        default:
            std::snprintf(text, sizeof(text), "Unknown error");
            break;
    }
    return text;
}
