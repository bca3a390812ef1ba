// Enumeration: the bus directories and device files under the device-filesystem path, read into bus and device
// records that keep their addresses for as long as their bus or device stays.

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDescriptorParsing.h"

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace {

// The header is read on its own because the length of the whole set is known only from its bytes 2
// and 3; the remainder is then read or requested at the right size.
constexpr int kConfigurationHeaderSize = 8;

// The fields of a configuration descriptor's first eight bytes that say how long its set is.
struct ConfigurationHeader {
    // usb_parse_descriptor fills these in sequence from the format "bbw", so the order and widths
    // of the fields must match that string.
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
};

// Puts a record at the head of a doubly linked list. A list built by repeated calls therefore runs
// in reverse order of insertion.
template <typename Record>
void PushFront(Record*& head, Record* record) {
    record->prev = nullptr;
    record->next = head;
    if (head != nullptr) {
        head->prev = record;
    }
    head = record;
}

// Takes a record out of the list that `head` starts. The record must be in that very list: a null
// `prev` is taken to mean that it is the head. Both links are cleared, so it can go straight into
// another list with PushFront.
template <typename Record>
void Unlink(Record*& head, Record* record) {
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else {
        head = record->next;
    }
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    }
    record->next = nullptr;
    record->prev = nullptr;
}

// A name longer than the field is cut to fit and still ends in a zero. The array reference keeps
// the field's size known to sizeof.
void CopyName(char (&field)[USB_DEVFS_PATH_SIZE], const char* name) {
    std::snprintf(field, sizeof(field), "%s", name);
}

// Reads up to `length` bytes, retrying a read that a signal interrupted.
ssize_t ReadBytes(int fd, void* buffer, size_t length) {
    ssize_t count = 0;
    do {
        count = ::read(fd, buffer, length);
    } while (count < 0 && errno == EINTR);
    // May be less than `length`, down to 0 at the end of the file. On -1, errno is still that of
    // the read, which callers log.
    return count;
}

// Reads and parses the configuration descriptor sets that follow the device descriptor in a device file. A read that
// fails or comes up short leaves the device without configurations, so that usb_find_devices fetches them with
// control requests instead.
void ReadConfigurations(int fd, struct usb_device* dev) {
    const int count = dev->descriptor.bNumConfigurations;
    // Returning here leaves `config` null, as it came from the zeroed device record.
    if (count < 1 || count > USB_DEVFS_MAX_CONFIGURATIONS) {
        return;
    }
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    // Zeroed, so entries that have not been parsed yet hold null pointers if a later failure
    // destroys the array.
    dev->config = static_cast<struct usb_config_descriptor*>(
        backend.AllocateZeroed(static_cast<size_t>(count) * sizeof(struct usb_config_descriptor)));
    if (dev->config == nullptr) {
        UsbDevfsState::Debug(1, "Unable to allocate memory for descriptors\n");
        return;
    }
    // The sets lie back to back in the file and the reads advance its position. For a set of 32
    // bytes, 8 are read as the header and 24 as the rest, which leaves the position at the next
    // set's header. Each `break` gives up on all of the configurations, since the position of the
    // next set is then unknown or memory has run out.
    for (int index = 0; index < count; ++index) {
        unsigned char header[kConfigurationHeaderSize];
        const ssize_t headerRead = ReadBytes(fd, header, sizeof(header));
        if (headerRead < 0) {
            UsbDevfsState::Debug(1, "Unable to get descriptor (%d)\n", -errno);
            break;
        }
        if (headerRead < kConfigurationHeaderSize) {
            UsbDevfsState::Debug(1, "Config descriptor too short (expected %d, got %d)\n", kConfigurationHeaderSize,
                                 static_cast<int>(headerRead));
            break;
        }
        ConfigurationHeader parsed{};
        usb_parse_descriptor(header, "bbw", &parsed);
        const int total = parsed.wTotalLength;
        // Also keeps `rest` below from going negative: a total of 4 would give -4, which becomes a
        // huge size once cast to size_t.
        if (total < USB_DT_CONFIG_SIZE) {
            UsbDevfsState::Debug(1, "Config descriptor too short (expected %d, got %d)\n", USB_DT_CONFIG_SIZE, total);
            break;
        }
        auto* set = static_cast<unsigned char*>(backend.Allocate(static_cast<size_t>(total)));
        if (set == nullptr) {
            UsbDevfsState::Debug(1, "Unable to allocate memory for descriptors\n");
            break;
        }
        // The file position is already past the header, so its bytes are copied in to give the
        // parser a contiguous set.
        std::memcpy(set, header, sizeof(header));
        const int rest = total - kConfigurationHeaderSize;
        const ssize_t restRead = ReadBytes(fd, set + kConfigurationHeaderSize, static_cast<size_t>(rest));
        if (restRead < rest) {
            if (restRead < 0) {
                UsbDevfsState::Debug(1, "Unable to get descriptor (%d)\n", -errno);
            } else {
                UsbDevfsState::Debug(1, "Config descriptor too short (expected %d, got %d)\n", rest,
                                     static_cast<int>(restRead));
            }
            std::free(set);
            break;
        }
        // A set that does not parse cleanly is only logged. The file position is past it either
        // way, so the loop goes on with the next one.
        const int left = ParseUsbConfiguration(&dev->config[index], set, total);
        if (left > 0) {
            UsbDevfsState::Debug(2, "Descriptor data still left\n");
        } else if (left < 0) {
            UsbDevfsState::Debug(2, "Unable to parse descriptors\n");
        }
        std::free(set);
        // The only way out that keeps the configurations: the last set has been read in full.
        if (index == count - 1) {
            return;
        }
    }
    // Reached through every `break` above. Sets parsed earlier go too, so a device has either all
    // its configurations read from the file or none.
    usb_destroy_configuration(dev);
}

// Removes every reference that the bus's other records hold to `gone`, before it is freed.
void ForgetDevice(struct usb_bus* bus, struct usb_device* gone) {
    if (bus->root_dev == gone) {
        bus->root_dev = nullptr;
    }
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
        // Compacts the array in place: with children {A, gone, B}, A stays, B moves to index 1 and
        // the count becomes 2. The array keeps its allocated size.
        int kept = 0;
        for (int index = 0; index < dev->num_children; ++index) {
            if (dev->children[index] != gone) {
                dev->children[kept++] = dev->children[index];
            }
        }
        dev->num_children = static_cast<unsigned char>(kept);
    }
}

// Frees a whole list of devices. `next` is read before the record that holds it is freed.
void FreeDevices(struct usb_device* list) {
    while (list != nullptr) {
        struct usb_device* next = list->next;
        usb_free_dev(list);
        list = next;
    }
}

// Frees the bus records alone, not devices hanging off them, which suits its use on a freshly read
// list whose busses have none yet.
void FreeBusses(struct usb_bus* list) {
    while (list != nullptr) {
        struct usb_bus* next = list->next;
        usb_free_bus(list);
        list = next;
    }
}

// The device number a usbfs file name ("007") gives, or 0 when it is no number from 1 to 255.
uint8_t DeviceNumberOfFileName(const char* name) {
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(name, &end, 10);
    // strtoul by itself would accept leading blanks or a sign, hence the check of the first
    // character. `*end` rejects trailing text such as "007x", and errno, cleared beforehand,
    // reveals a number too large for the type.
    const bool digits = std::isdigit(static_cast<unsigned char>(name[0])) && *end == '\0' && errno == 0;
    return digits && number <= 255 ? static_cast<uint8_t>(number) : 0;
}

int OutOfMemory() {
    UsbDevfsState::SetErrorNumber(-ENOMEM);
    return -ENOMEM;
}

} // namespace

// Reads the bus directories into a new list without touching usb_busses. `*busses` is written only
// on success; on failure the partial list is freed and a negated errno is returned.
int usb_os_find_busses(struct usb_bus** busses) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    const std::string path = UsbDevfsState::DevfsPath();
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) {
        // Saved first, because the calls that build the error text may change errno.
        const int error = errno;
        UsbDevfsState::SetErrorText("couldn't opendir(%s): %s", path.c_str(), std::strerror(error));
        return -error;
    }
    struct usb_bus* found = nullptr;
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (name[0] == '.') {
            continue;
        }
        // A bus directory is recognised by its last character: "001" is taken, "devices" is
        // skipped.
        if (!std::isdigit(static_cast<unsigned char>(name[std::strlen(name) - 1]))) {
            UsbDevfsState::Debug(2, "usb_os_find_busses: Skipping non bus directory %s\n", name);
            continue;
        }
        auto* bus = static_cast<struct usb_bus*>(UsbDevfsBackend::Current().AllocateZeroed(sizeof(struct usb_bus)));
        if (bus == nullptr) {
            ::closedir(directory);
            FreeBusses(found);
            return OutOfMemory();
        }
        CopyName(bus->dirname, name);
        // "001" gives 1. A name that does not start with a number gives 0.
        bus->location = static_cast<uint32_t>(std::strtoul(name, nullptr, 10));
        PushFront(found, bus);
        UsbDevfsState::Debug(2, "usb_os_find_busses: Found %s\n", name);
    }
    ::closedir(directory);
    *busses = found;
    return 0;
}

// Brings usb_busses in line with the directories and returns how many busses were added plus
// removed, or a negated errno. With 001 and 002 known and 002 and 003 found, 001 is freed, 003 is
// added and the result is 2.
int usb_find_busses(void) {
    // usb_os_find_busses locks the same mutex again while it is held here, so the mutex has to be
    // recursive.
    std::lock_guard lock(UsbDevfsState::Mutex());
    struct usb_bus* found = nullptr;
    const int result = usb_os_find_busses(&found);
    if (result < 0) {
        return result;
    }
    int changes = 0;
    struct usb_bus* bus = usb_busses;
    while (bus != nullptr) {
        // Read now, because `bus` may be unlinked and freed below.
        struct usb_bus* next = bus->next;
        struct usb_bus* namesake = found;
        while (namesake != nullptr && std::strcmp(namesake->dirname, bus->dirname) != 0) {
            namesake = namesake->next;
        }
        // A bus already known keeps its old record, since callers may hold its address, and the
        // new duplicate is dropped. Whatever is left in `found` after the loop is therefore new.
        if (namesake != nullptr) {
            Unlink(found, namesake);
            usb_free_bus(namesake);
        } else {
            Unlink(usb_busses, bus);
            // Before the bus itself, as usb_free_bus does not free the device list.
            FreeDevices(bus->devices);
            usb_free_bus(bus);
            ++changes;
        }
        bus = next;
    }
    // Moving from head to head undoes the reversal of the first pass: directories read as 001, 002
    // stand in `found` as 002, 001 and end up in usb_busses as 001, 002, ahead of the older ones.
    while (found != nullptr) {
        struct usb_bus* added = found;
        Unlink(found, added);
        PushFront(usb_busses, added);
        ++changes;
    }
    return changes;
}

// The lock covers just the read of the head. What is returned is the live list, which later
// usb_find_busses and usb_find_devices calls modify.
struct usb_bus* usb_get_busses(void) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    return usb_busses;
}

// Reads the device files of one bus into a new list, leaving `bus->devices` alone. A file that
// cannot be opened, or whose device descriptor cannot be read in full, is skipped; only a
// directory that will not open or a failed record allocation fails the call.
int usb_os_find_devices(struct usb_bus* bus, struct usb_device** devices) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    const std::string directoryPath = UsbDevfsState::DevfsPath() + "/" + bus->dirname;
    DIR* directory = ::opendir(directoryPath.c_str());
    if (directory == nullptr) {
        const int error = errno;
        UsbDevfsState::SetErrorText("couldn't opendir(%s): %s", directoryPath.c_str(), std::strerror(error));
        return -error;
    }
    struct usb_device* found = nullptr;
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (name[0] == '.') {
            continue;
        }
        auto* dev = static_cast<struct usb_device*>(backend.AllocateZeroed(sizeof(struct usb_device)));
        if (dev == nullptr) {
            ::closedir(directory);
            FreeDevices(found);
            return OutOfMemory();
        }
        dev->bus = bus;
        CopyName(dev->filename, name);
        const std::string filePath = directoryPath + "/" + name;
        bool readOnly = false;
        const int fd = backend.OpenDeviceFile(filePath.c_str(), &readOnly);
        if (fd < 0) {
            UsbDevfsState::Debug(2, "usb_os_find_devices: Couldn't open %s\n", filePath.c_str());
            // A plain free is enough here and below: the record has no configurations or children
            // yet.
            std::free(dev);
            continue;
        }
        usbdevfs_connectinfo connection{};
        // If this fails on a file opened read-write, `devnum` stays 0, which
        // usb_os_determine_children treats as unknown.
        if (backend.Ioctl(fd, USBDEVFS_CONNECTINFO, &connection) < 0) {
            UsbDevfsState::Debug(1, "usb_os_find_devices: couldn't get connect info\n");
            // The kernel answers no request on a file opened read-only; the file is named after the device number.
            if (readOnly) {
                dev->devnum = DeviceNumberOfFileName(name);
            }
        } else {
            dev->devnum = static_cast<uint8_t>(connection.devnum);
        }
        unsigned char raw[USB_DT_DEVICE_SIZE];
        // The device descriptor comes first in the file and must be consumed before
        // ReadConfigurations, which continues from the same file position.
        if (ReadBytes(fd, raw, sizeof(raw)) < static_cast<ssize_t>(sizeof(raw))) {
            UsbDevfsState::Debug(1, "usb_os_find_devices: Couldn't read descriptor\n");
            std::free(dev);
            backend.Close(fd);
            continue;
        }
        // The fourteen letters cover the 18 bytes of the descriptor: ten single bytes and four
        // 16-bit fields. usbfs gives this descriptor's 16-bit fields in host byte order, unlike
        // the configuration sets, which it passes on as the device sent them.
        usb_parse_descriptor(raw, "bbWbbbbWWWbbbb", &dev->descriptor);
        // Listed before its configurations are read, so a device stays in the list even when they
        // cannot be.
        PushFront(found, dev);
        UsbDevfsState::Debug(2, "usb_os_find_devices: Found %s on %s\n", dev->filename, bus->dirname);
        ReadConfigurations(fd, dev);
        backend.Close(fd);
    }
    ::closedir(directory);
    *devices = found;
    return 0;
}

// Updates the device list of each known bus the way usb_find_busses does the busses, matching by
// file name, and returns the devices added plus removed. Call usb_find_busses first: only busses
// in usb_busses are scanned.
int usb_find_devices(void) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    int changes = 0;
    for (struct usb_bus* bus = usb_busses; bus != nullptr; bus = bus->next) {
        struct usb_device* found = nullptr;
        const int result = usb_os_find_devices(bus, &found);
        if (result < 0) {
            // Ends the whole scan. Busses handled earlier keep their updates, though their count
            // is not returned.
            return result;
        }
        struct usb_device* dev = bus->devices;
        while (dev != nullptr) {
            struct usb_device* next = dev->next;
            struct usb_device* namesake = found;
            while (namesake != nullptr && std::strcmp(namesake->filename, dev->filename) != 0) {
                namesake = namesake->next;
            }
            if (namesake != nullptr) {
                Unlink(found, namesake);
                usb_free_dev(namesake);
            } else {
                Unlink(bus->devices, dev);
                // Must come before the free: a hub's `children` or the bus's `root_dev` may still
                // point at this device.
                ForgetDevice(bus, dev);
                usb_free_dev(dev);
                ++changes;
            }
            dev = next;
        }
        while (found != nullptr) {
            struct usb_device* added = found;
            Unlink(found, added);
            PushFront(bus->devices, added);
            ++changes;
            // The file gave no configurations, so they are requested from the device itself, which
            // needs an open handle. The outcome is not checked: a device that cannot be opened or
            // does not answer stays listed and counted.
            if (added->config == nullptr) {
                if (usb_dev_handle* handle = usb_open(added)) {
                    usb_fetch_and_parse_descriptors(handle);
                    usb_close(handle);
                }
            }
        }
        // Runs once the list is final, because it stores pointers to the records in
        // `bus->devices`.
        usb_os_determine_children(bus);
    }
    return changes;
}

// Works out the device tree of a bus. Each device is asked, as if it were a hub, which device
// numbers sit on its ports; those become its children and are struck from `byNumber`. What no hub
// claimed is a candidate for the root. With devices 1, 2 and 5, where 1 reports ports {2, 0, 5},
// device 1 gets the children 2 and 5 and is left over as the root.
int usb_os_determine_children(struct usb_bus* bus) {
    std::lock_guard lock(UsbDevfsState::Mutex());
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    // One slot for every value of the 8-bit `devnum`; slot 0 stays empty.
    constexpr int kDeviceNumbers = 256;
    struct usb_device* byNumber[kDeviceNumbers] = {};
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
        if (dev->devnum != 0) {
            byNumber[dev->devnum] = dev;
        }
    }
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
        const int fd = backend.OpenDeviceFile(UsbDevfsState::DeviceFilePath(bus, dev).c_str());
        if (fd < 0) {
            continue;
        }
        usbdevfs_hub_portinfo ports{};
        usbdevfs_ioctl command{};
        const struct usb_config_descriptor* config = dev->config;
        // The request goes to the driver bound to one interface, here the first one of the first
        // configuration. Without a parsed configuration, `ifno` stays 0.
        if (config != nullptr && config->interface != nullptr && config->interface[0].altsetting != nullptr) {
            command.ifno = config->interface[0].altsetting[0].bInterfaceNumber;
        }
        command.ioctl_code = static_cast<int>(static_cast<unsigned int>(USBDEVFS_HUB_PORTINFO));
        command.data = &ports;
        // Devices that are not hubs fail here as a matter of course, so the loop just moves on;
        // ENOSYS is not even logged.
        if (backend.Ioctl(fd, USBDEVFS_IOCTL, &command) < 0) {
            const int error = errno;
            if (error != ENOSYS) {
                UsbDevfsState::Debug(2, "error obtaining child information: %s\n", std::strerror(error));
            }
            backend.Close(fd);
            continue;
        }
        // `nports` is a plain char, so it is made unsigned before widening lest a large count turn
        // negative. The count is then capped at the size of the port array: 200 becomes 127.
        const int portCount =
            std::min(static_cast<int>(static_cast<unsigned char>(ports.nports)), static_cast<int>(sizeof(ports.port)));
        int occupied = 0;
        for (int port = 0; port < portCount; ++port) {
            occupied += ports.port[port] != 0 ? 1 : 0;
        }
        // The children are rebuilt from nothing on each call, so the previous array is released
        // first.
        std::free(dev->children);
        dev->children = nullptr;
        dev->num_children = 0;
        if (occupied > 0) {
            const size_t bytes = static_cast<size_t>(occupied) * sizeof(struct usb_device*);
            dev->children = static_cast<struct usb_device**>(backend.AllocateZeroed(bytes));
            if (dev->children == nullptr) {
                UsbDevfsState::Debug(2, "error allocating %zu bytes memory for dev->children\n", bytes);
            } else {
                // A port whose device has no record of its own (its file could not be read) lists nothing.
                int listed = 0;
                for (int port = 0; port < portCount; ++port) {
                    // Unsigned, so that device numbers above 127 index the table properly.
                    const auto number = static_cast<unsigned char>(ports.port[port]);
                    if (number != 0 && byNumber[number] != nullptr) {
                        dev->children[listed++] = byNumber[number];
                        // Claimed: the device cannot be listed a second time and is no longer a
                        // candidate for the root.
                        byNumber[number] = nullptr;
                    }
                }
                // May be less than `occupied`, which only sized the array.
                dev->num_children = static_cast<unsigned char>(listed);
            }
        }
        backend.Close(fd);
    }
    // Stays null when no device with a known number is left unclaimed. Otherwise the search below
    // goes downwards, so the highest unclaimed number wins.
    bus->root_dev = nullptr;
    for (int number = kDeviceNumbers - 1; number > 0; --number) {
        if (byNumber[number] != nullptr) {
            bus->root_dev = byNumber[number];
            break;
        }
    }
    return 0;
}

// Releases the record only. The caller unlinks it and frees its devices beforehand.
void usb_free_bus(struct usb_bus* bus) {
    std::free(bus);
}

// Releases the device with its configurations and its array of child pointers. The children
// themselves are records in the bus's list and are not freed. The device must already be out of
// that list.
void usb_free_dev(struct usb_device* dev) {
    usb_destroy_configuration(dev);
    std::free(dev->children);
    std::free(dev);
}
