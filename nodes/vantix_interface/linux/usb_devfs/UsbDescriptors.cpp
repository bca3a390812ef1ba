// Descriptor parsing: raw descriptor bytes into the device, configuration, interface and endpoint records. Every length
// a device gives is checked against what remains before it moves the cursor, so a malformed set ends the parse with
// -1 instead of reading past the buffer.

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDescriptorParsing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The length and type bytes that start every descriptor; with fewer bytes left there is nothing to
// step over.
constexpr int kHeaderSize = 2;

struct DescriptorHeader {
    uint8_t bLength;
    uint8_t bDescriptorType;
};

// String descriptors are not in this list, so they are skipped like class- and vendor-specific
// ones.
bool EndsRunOfOthers(uint8_t type) {
    return type == USB_DT_DEVICE || type == USB_DT_CONFIG || type == USB_DT_INTERFACE || type == USB_DT_ENDPOINT;
}

// A cursor over the descriptor bytes still to parse.
class DescriptorCursor {
public:
    // The parse functions take a cursor by value and return the bytes they took, and the caller
    // then advances its own. SkipOthers takes a reference and moves the caller's cursor directly.
    DescriptorCursor(const unsigned char* bytes, int remaining) : mBytes(bytes), mRemaining(remaining) {}

    const unsigned char* Bytes() const { return mBytes; }
    int Remaining() const { return mRemaining; }

    // Reads two bytes unchecked, so the caller must first know that at least kHeaderSize bytes
    // remain.
    DescriptorHeader Header() const { return {mBytes[0], mBytes[1]}; }

    // The bytes named by the format must be present, as nothing here checks them. The cast is
    // harmless because usb_parse_descriptor only reads its source.
    void Parse(const char* format, void* record) const {
        usb_parse_descriptor(const_cast<unsigned char*>(mBytes), format, record);
    }

    void Advance(int count) {
        mBytes += count;
        mRemaining -= count;
    }

private:
    const unsigned char* mBytes;
    int mRemaining;
};

// The lower bound keeps the walk moving: a length of 0 would leave the cursor in place forever.
// The upper bound keeps it inside the buffer, so a length of 9 with 7 bytes left is refused.
bool ValidLength(const DescriptorHeader& header, int remaining) {
    if (header.bLength < kHeaderSize || header.bLength > remaining) {
        UsbDevfsState::PrintError("invalid descriptor length of %d\n", header.bLength);
        return false;
    }
    return true;
}

// Moves the cursor past the class- and vendor-specific descriptors before the next standard one. Returns how many it
// skipped, or -1 for a malformed length.
int SkipOthers(DescriptorCursor& cursor, int skipMessageLevel) {
    int skipped = 0;
    // A single trailing byte ends the run without an error, since it cannot hold a header.
    while (cursor.Remaining() >= kHeaderSize) {
        const DescriptorHeader header = cursor.Header();
        if (!ValidLength(header, cursor.Remaining())) {
            return -1;
        }
        if (EndsRunOfOthers(header.bDescriptorType)) {
            break;
        }
        // A negative level silences the message for each descriptor; the caller can still report
        // the total.
        if (skipMessageLevel >= 0) {
            UsbDevfsState::Debug(skipMessageLevel, "skipping descriptor 0x%X\n", header.bDescriptorType);
        }
        ++skipped;
        cursor.Advance(header.bLength);
    }
    return skipped;
}

// Copies the skipped bytes into a new `extra` block; false when out of memory.
bool CopyExtra(const unsigned char* begin, const unsigned char* end, unsigned char** extra, int* extralen) {
    // The copy belongs to the record that receives it and is freed by usb_destroy_configuration.
    // On failure both outputs keep their earlier values.
    const auto length = static_cast<int>(end - begin);
    auto* copy = static_cast<unsigned char*>(UsbDevfsBackend::Current().Allocate(static_cast<size_t>(length)));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, begin, static_cast<size_t>(length));
    *extra = copy;
    *extralen = length;
    return true;
}

// Returns the bytes the endpoint took (0 for a descriptor of another type), or -1.
int ParseEndpoint(struct usb_endpoint_descriptor* endpoint, DescriptorCursor cursor) {
    const unsigned char* start = cursor.Bytes();
    // An endpoint length of 0 or 1 passes this test but fails the size checks below, which need at
    // least 7.
    if (cursor.Remaining() < kHeaderSize || cursor.Header().bLength > cursor.Remaining()) {
        UsbDevfsState::PrintError("ran out of descriptors parsing\n");
        return -1;
    }
    const DescriptorHeader header = cursor.Header();
    if (header.bDescriptorType != USB_DT_ENDPOINT) {
        UsbDevfsState::Debug(2, "unexpected descriptor 0x%X, expecting endpoint descriptor, type 0x%X\n",
                             header.bDescriptorType, USB_DT_ENDPOINT);
        // Taking 0 bytes leaves the caller's cursor in place. If an interface announces three
        // endpoints but a new interface descriptor follows the second, the third record simply
        // stays zeroed.
        return 0;
    }
    // The longer form is tested first. A descriptor of 7 or 8 bytes leaves bRefresh and
    // bSynchAddress at the 0 they got from the zeroed allocation.
    if (header.bLength >= USB_DT_ENDPOINT_AUDIO_SIZE) {
        cursor.Parse("bbbbwbbb", endpoint);
    } else if (header.bLength >= USB_DT_ENDPOINT_SIZE) {
        cursor.Parse("bbbbwb", endpoint);
    } else {
        UsbDevfsState::PrintError("invalid descriptor length of %d\n", header.bLength);
        return -1;
    }
    // Steps by the length the device gave, not by the bytes parsed, so a descriptor longer than
    // the known form is passed over whole.
    cursor.Advance(header.bLength);

    const unsigned char* othersBegin = cursor.Bytes();
    const int skipped = SkipOthers(cursor, 1);
    if (skipped < 0) {
        return -1;
    }
    if (skipped > 0) {
        UsbDevfsState::Debug(2, "skipped %d class/vendor specific endpoint descriptors\n", skipped);
    }
    if (cursor.Bytes() != othersBegin &&
        !CopyExtra(othersBegin, cursor.Bytes(), &endpoint->extra, &endpoint->extralen)) {
        // Only logged: the endpoint keeps a null extra and parsing goes on, whereas the same
        // failure for an interface ends the parse.
        UsbDevfsState::PrintError("couldn't allocate memory for endpoint extra descriptors\n");
    }
    return static_cast<int>(cursor.Bytes() - start);
}

// Parses the alternate settings of one interface. Returns the bytes they took, or -1.
int ParseInterface(struct usb_interface* interface, DescriptorCursor cursor) {
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    const unsigned char* start = cursor.Bytes();
    // Nine bytes are required up front because Parse reads a full interface record before its
    // length is checked. With fewer left, the interface ends up with no settings.
    while (cursor.Remaining() >= USB_DT_INTERFACE_SIZE) {
        const size_t count = static_cast<size_t>(interface->num_altsetting) + 1;
        auto* grown = static_cast<struct usb_interface_descriptor*>(
            backend.Allocate(count * sizeof(struct usb_interface_descriptor)));
        if (grown == nullptr) {
            UsbDevfsState::PrintError("couldn't malloc interface->altsetting\n");
            return -1;
        }
        if (interface->altsetting != nullptr) {
            // The copy is shallow: the endpoint and extra pointers move to the new array, so only
            // the old array itself is freed.
            std::memcpy(grown, interface->altsetting, (count - 1) * sizeof(struct usb_interface_descriptor));
            std::free(interface->altsetting);
        }
        interface->altsetting = grown;
        struct usb_interface_descriptor* setting = &grown[count - 1];
        // Zeroing and counting the new entry before parsing lets usb_destroy_configuration walk
        // the array after a failure further down, because pointers not yet filled are null.
        std::memset(setting, 0, sizeof(*setting));
        interface->num_altsetting = static_cast<int>(count);

        cursor.Parse("bbbbbbbbb", setting);
        if (!ValidLength(cursor.Header(), cursor.Remaining())) {
            return -1;
        }
        cursor.Advance(setting->bLength);

        const unsigned char* othersBegin = cursor.Bytes();
        const int skipped = SkipOthers(cursor, -1);
        if (skipped < 0) {
            return -1;
        }
        if (skipped > 0) {
            UsbDevfsState::Debug(2, "skipped %d class/vendor specific interface descriptors\n", skipped);
        }
        if (cursor.Bytes() != othersBegin &&
            !CopyExtra(othersBegin, cursor.Bytes(), &setting->extra, &setting->extralen)) {
            UsbDevfsState::PrintError("couldn't allocate memory for interface extra descriptors\n");
            return -1;
        }

        // A configuration or device descriptor ends this configuration's interfaces.
        if (cursor.Remaining() >= kHeaderSize &&
            (cursor.Header().bDescriptorType == USB_DT_CONFIG || cursor.Header().bDescriptorType == USB_DT_DEVICE)) {
            return static_cast<int>(cursor.Bytes() - start);
        }

        // Checked before allocating. After this return the record has a non-zero count but a null
        // endpoint pointer, which the clean-up has to allow for.
        if (setting->bNumEndpoints > USB_DEVFS_MAX_ENDPOINTS) {
            UsbDevfsState::PrintError("too many endpoints\n");
            return -1;
        }
        if (setting->bNumEndpoints > 0) {
            setting->endpoint = static_cast<struct usb_endpoint_descriptor*>(
                backend.AllocateZeroed(setting->bNumEndpoints * sizeof(struct usb_endpoint_descriptor)));
            if (setting->endpoint == nullptr) {
                UsbDevfsState::PrintError("out of memory\n");
                return -1;
            }
            for (int index = 0; index < setting->bNumEndpoints; ++index) {
                const int taken = ParseEndpoint(&setting->endpoint[index], cursor);
                if (taken < 0) {
                    return -1;
                }
                cursor.Advance(taken);
            }
        }

        // Another alternate setting of this interface follows only as an interface descriptor with a non-zero
        // alternate setting number.
        if (cursor.Remaining() < USB_DT_INTERFACE_SIZE || cursor.Header().bDescriptorType != USB_DT_INTERFACE ||
            cursor.Bytes()[3] == 0) {
            // Byte 3 is bAlternateSetting. Settings numbered 0, 1, 2 are gathered in this record,
            // and the next 0 starts the next interface.
            break;
        }
    }
    return static_cast<int>(cursor.Bytes() - start);
}

} // namespace

// Each letter copies one field and adds any padding the record needs, judged by the real address
// of the destination. The return value counts source bytes only, so "bbbbwb" gives 7.
int usb_parse_descriptor(unsigned char* source, const char* description, void* dest) {
    const unsigned char* from = source;
    auto* to = static_cast<unsigned char*>(dest);
    for (const char* letter = description; *letter != '\0'; ++letter) {
        switch (*letter) {
            case 'b':
                *to++ = *from++;
                break;
            case 'w':
            case 'W': {
                // A 16-bit field sits at an even address in the records.
                to += reinterpret_cast<uintptr_t>(to) & 1;
                // Descriptors are little-endian whatever the host is: bytes 0x00 0x02 become
                // 0x0200.
                const auto value = static_cast<uint16_t>(from[0] | (from[1] << 8));
                std::memcpy(to, &value, sizeof(value));
                from += 2;
                to += 2;
                break;
            }
            case 'd':
            case 'D': {
                // Moves an even address up to a multiple of four, for example from one ending in 2
                // to one ending in 4.
                to += reinterpret_cast<uintptr_t>(to) & 2;
                const uint32_t value = static_cast<uint32_t>(from[0]) | (static_cast<uint32_t>(from[1]) << 8) |
                                       (static_cast<uint32_t>(from[2]) << 16) | (static_cast<uint32_t>(from[3]) << 24);
                std::memcpy(to, &value, sizeof(value));
                from += 4;
                to += 4;
                break;
            }
            default:
                break;
        }
    }
    return static_cast<int>(from - source);
}

// Returns the bytes left over after the last interface, or -1. The record must arrive zeroed,
// since extralen is tested before it is set. A failure leaves what was built so far attached to
// the record for usb_destroy_configuration to free.
int ParseUsbConfiguration(struct usb_config_descriptor* config, const unsigned char* buffer, int length) {
    if (length < USB_DT_CONFIG_SIZE) {
        UsbDevfsState::PrintError("Config descriptor too short (expected %d, got %d)\n", USB_DT_CONFIG_SIZE, length);
        return -1;
    }
    DescriptorCursor cursor(buffer, length);
    cursor.Parse("bbwbbbbb", config);
    // A longer buffer is fine: with 64 bytes in hand and a wTotalLength of 32, only the first 32
    // are parsed.
    if (config->wTotalLength > length) {
        UsbDevfsState::PrintError("Config descriptor too short (expected %d, got %d)\n", config->wTotalLength, length);
        return -1;
    }
    if (config->bNumInterfaces > USB_DEVFS_MAX_INTERFACES) {
        UsbDevfsState::PrintError("too many interfaces\n");
        return -1;
    }
    // Measuring against wTotalLength rather than the buffer keeps the subtraction below from going
    // negative.
    if (!ValidLength(cursor.Header(), config->wTotalLength)) {
        return -1;
    }
    if (config->bNumInterfaces > 0) {
        config->interface = static_cast<struct usb_interface*>(
            UsbDevfsBackend::Current().AllocateZeroed(config->bNumInterfaces * sizeof(struct usb_interface)));
        if (config->interface == nullptr) {
            UsbDevfsState::PrintError("out of memory\n");
            return -1;
        }
    }

    // The interfaces start after the header: a total of 32 with a header of 9 leaves 23 bytes.
    cursor = DescriptorCursor(buffer + config->bLength, config->wTotalLength - config->bLength);
    for (int index = 0; index < config->bNumInterfaces; ++index) {
        const unsigned char* othersBegin = cursor.Bytes();
        const int skipped = SkipOthers(cursor, 2);
        if (skipped < 0) {
            return -1;
        }
        if (skipped > 0) {
            UsbDevfsState::Debug(2, "skipped %d class/vendor specific endpoint descriptors\n", skipped);
        }
        // Only the first run is kept, because copying a second one would overwrite the pointer to
        // the first and lose it.
        if (cursor.Bytes() != othersBegin && config->extralen == 0 &&
            !CopyExtra(othersBegin, cursor.Bytes(), &config->extra, &config->extralen)) {
            UsbDevfsState::PrintError("couldn't allocate memory for config extra descriptors\n");
            return -1;
        }
        const int taken = ParseInterface(&config->interface[index], cursor);
        if (taken < 0) {
            return -1;
        }
        cursor.Advance(taken);
    }
    return cursor.Remaining();
}

// Bytes 2 and 3 are wTotalLength itself, so the comparison of total and buffer length cannot fail
// on this path.
int usb_parse_configuration(struct usb_config_descriptor* config, unsigned char* buffer) {
    // The caller's buffer holds the whole set its header announces.
    const int length = buffer[2] | (buffer[3] << 8);
    return ParseUsbConfiguration(config, buffer, length);
}

// Frees from the innermost records outwards, since each level holds the pointers to the next. It
// relies on bNumConfigurations matching the length of the config array.
void usb_destroy_configuration(struct usb_device* dev) {
    if (dev->config == nullptr) {
        return;
    }
    for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c) {
        struct usb_config_descriptor& config = dev->config[c];
        if (config.interface != nullptr) {
            for (int i = 0; i < config.bNumInterfaces; ++i) {
                struct usb_interface& interface = config.interface[i];
                for (int a = 0; a < interface.num_altsetting; ++a) {
                    struct usb_interface_descriptor& setting = interface.altsetting[a];
                    // The count alone is not enough: a parse that stopped early can leave
                    // bNumEndpoints set with no array behind it.
                    if (setting.endpoint != nullptr) {
                        for (int e = 0; e < setting.bNumEndpoints; ++e) {
                            std::free(setting.endpoint[e].extra);
                        }
                    }
                    std::free(setting.endpoint);
                    std::free(setting.extra);
                }
                std::free(interface.altsetting);
            }
        }
        std::free(config.interface);
        std::free(config.extra);
    }
    std::free(dev->config);
    // Makes a second call return at once instead of freeing twice.
    dev->config = nullptr;
}
