#pragma once

// The Linux USB layer: a libusb-0.1-style programming interface implemented directly over the kernel's USB device
// filesystem, with queued URB streams for bulk endpoints. Plain functions with unmangled names, exported by
// libvelocore. Configured only by the environment variables USB_DEVFS_PATH and USB_DEBUG.
//
// Return convention: 0 or a byte count on success, a negative system error number on failure; the last error is kept
// process-wide (usb_strerror). Nothing throws, except that an exception thrown by a stream callback passes through the
// poll or setup call that made it.
//
// Locking: the bus list, the device records and the error state are guarded by the layer's one process-wide lock
// (UsbDevfsState::Mutex); a caller that walks usb_busses holds it for the walk. The calls on one handle are the
// caller's to serialise, except that concurrent transfers, stream polls and stream clean-ups on one handle never take
// each other's completions.

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define USB_DEVFS_EXPORT __attribute__((visibility("default")))
#else
#define USB_DEVFS_EXPORT
#endif

// One more than the longest path the kernel accepts, as the records' name fields are sized.
#define USB_DEVFS_PATH_SIZE 4097

// Limits of the records: configurations per device, interfaces per configuration, endpoints per alternate setting.
#define USB_DEVFS_MAX_CONFIGURATIONS 8
#define USB_DEVFS_MAX_INTERFACES 32
#define USB_DEVFS_MAX_ENDPOINTS 32

// Descriptor types and sizes of the USB 2.0 standard descriptors.
#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_DEVICE_SIZE 18
#define USB_DT_CONFIG_SIZE 9
#define USB_DT_INTERFACE_SIZE 9
#define USB_DT_ENDPOINT_SIZE 7
#define USB_DT_ENDPOINT_AUDIO_SIZE 9

// Result codes of the stream functions, besides 0 and the negated system error number of a failed URB submission. A
// device that leaves the bus ends its stream with USB_STREAM_TRANSFER_FAILED, its URBs killed.
#define USB_STREAM_BAD_TRANSFER_SIZE (-1000) // the transfer size is 0 or negative (setup)
#define USB_STREAM_OUT_OF_ORDER (-1001)      // a URB of the stream completed before the one expected (poll)
#define USB_STREAM_REAP_FAILED (-1002)       // the reap request returned something other than 0 and -1 (poll)
#define USB_STREAM_TIMEOUT (-1003)           // the transfer did not complete within the timeout (poll)
#define USB_STREAM_NO_MEMORY (-1004)         // allocating a buffer or record failed (setup, poll)
#define USB_STREAM_TRANSFER_FAILED (-1005)   // a URB completed with an error status or short (poll)

#ifdef __cplusplus
extern "C" {
#endif

struct usb_endpoint_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    uint8_t bRefresh;      // of the 9-byte audio form, 0 otherwise
    uint8_t bSynchAddress; // of the 9-byte audio form, 0 otherwise
    unsigned char* extra;  // class- or vendor-specific descriptors that follow, or null
    int extralen;
};

struct usb_interface_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
    struct usb_endpoint_descriptor* endpoint; // bNumEndpoints entries, or null
    unsigned char* extra;
    int extralen;
};

struct usb_interface {
    struct usb_interface_descriptor* altsetting; // num_altsetting entries, or null
    int num_altsetting;
};

struct usb_config_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
    struct usb_interface* interface; // bNumInterfaces entries, or null
    unsigned char* extra;
    int extralen;
};

struct usb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct usb_bus;

struct usb_device {
    struct usb_device* next;
    struct usb_device* prev;
    char filename[USB_DEVFS_PATH_SIZE];
    struct usb_bus* bus;
    struct usb_device_descriptor descriptor;
    struct usb_config_descriptor* config; // one per configuration, or null
    void* dev;                            // always null
    uint8_t devnum;                       // the kernel's device number, 0 when unknown
    unsigned char num_children;
    struct usb_device** children; // the devices on this hub's ports, in port order
};

struct usb_bus {
    struct usb_bus* next;
    struct usb_bus* prev;
    char dirname[USB_DEVFS_PATH_SIZE];
    struct usb_device* devices;
    uint32_t location; // the bus number: the decimal value of dirname
    struct usb_device* root_dev;
};

// An open device; its members are the layer's own.
typedef struct usb_dev_handle usb_dev_handle;

// A ring of queued transfers on one bulk endpoint; its members are the layer's own.
typedef struct usb_stream usb_stream;

// Receives a filled transfer (read streams; the buffer, from malloc, then belongs to the callee, which frees it) or
// fills the next one to send (write streams; the buffer stays with the stream).
typedef void (*usb_stream_callback)(unsigned char* buffer, uint32_t size, void* userData);

USB_DEVFS_EXPORT extern struct usb_bus* usb_busses;
USB_DEVFS_EXPORT extern int usb_debug;
USB_DEVFS_EXPORT extern int usb_error_type; // 0 none, 1 text in usb_error_str, 2 number in usb_error_errno
USB_DEVFS_EXPORT extern int usb_error_errno;
USB_DEVFS_EXPORT extern char usb_error_str[1024];

// Initialisation and debug.
USB_DEVFS_EXPORT void usb_init(void);
USB_DEVFS_EXPORT void usb_set_debug(int level);
USB_DEVFS_EXPORT void usb_os_init(void);

// Enumeration. The find functions return the number of busses or devices added and removed, or a negative error.
USB_DEVFS_EXPORT int usb_find_busses(void);
USB_DEVFS_EXPORT int usb_find_devices(void);
USB_DEVFS_EXPORT struct usb_bus* usb_get_busses(void);
USB_DEVFS_EXPORT int usb_os_find_busses(struct usb_bus** busses);
USB_DEVFS_EXPORT int usb_os_find_devices(struct usb_bus* bus, struct usb_device** devices);
USB_DEVFS_EXPORT int usb_os_determine_children(struct usb_bus* bus);
USB_DEVFS_EXPORT void usb_free_bus(struct usb_bus* bus);
USB_DEVFS_EXPORT void usb_free_dev(struct usb_device* dev);

// Opening and closing. usb_open returns null with errno set when the device file cannot be opened.
USB_DEVFS_EXPORT usb_dev_handle* usb_open(struct usb_device* dev);
USB_DEVFS_EXPORT int usb_close(usb_dev_handle* dev);
USB_DEVFS_EXPORT int usb_os_open(usb_dev_handle* dev);
USB_DEVFS_EXPORT int usb_os_close(usb_dev_handle* dev);
USB_DEVFS_EXPORT struct usb_device* usb_device(usb_dev_handle* dev);

// Configurations and interfaces.
USB_DEVFS_EXPORT int usb_set_configuration(usb_dev_handle* dev, int configuration);
USB_DEVFS_EXPORT int usb_claim_interface(usb_dev_handle* dev, int interface);
USB_DEVFS_EXPORT int usb_release_interface(usb_dev_handle* dev, int interface);
USB_DEVFS_EXPORT int usb_set_altinterface(usb_dev_handle* dev, int alternate);
USB_DEVFS_EXPORT int usb_resetep(usb_dev_handle* dev, unsigned int endpoint);
USB_DEVFS_EXPORT int usb_clear_halt(usb_dev_handle* dev, unsigned int endpoint);
USB_DEVFS_EXPORT int usb_reset(usb_dev_handle* dev);
USB_DEVFS_EXPORT int usb_get_driver_np(usb_dev_handle* dev, int interface, char* name, unsigned int namelen);
USB_DEVFS_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle* dev, int interface);

// Transfers; timeouts in milliseconds, 0 for the bulk and interrupt transfers meaning no limit.
USB_DEVFS_EXPORT int usb_control_msg(
    usb_dev_handle* dev, int requesttype, int request, int value, int index, char* bytes, int size, int timeout);
USB_DEVFS_EXPORT int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout);
USB_DEVFS_EXPORT int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout);
USB_DEVFS_EXPORT int usb_interrupt_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout);
USB_DEVFS_EXPORT int usb_interrupt_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout);

// Strings and descriptors.
USB_DEVFS_EXPORT int usb_get_string(usb_dev_handle* dev, int index, int langid, char* buf, size_t buflen);
USB_DEVFS_EXPORT int usb_get_string_simple(usb_dev_handle* dev, int index, char* buf, size_t buflen);
USB_DEVFS_EXPORT int usb_get_descriptor(
    usb_dev_handle* dev, unsigned char type, unsigned char index, void* buf, int size);
USB_DEVFS_EXPORT int usb_get_descriptor_by_endpoint(
    usb_dev_handle* dev, int ep, unsigned char type, unsigned char index, void* buf, int size);
USB_DEVFS_EXPORT int usb_fetch_and_parse_descriptors(usb_dev_handle* dev);
USB_DEVFS_EXPORT char* usb_strerror(void);

// Descriptor parsing: bytes to records, touching no device.
USB_DEVFS_EXPORT int usb_parse_descriptor(unsigned char* source, const char* description, void* dest);
USB_DEVFS_EXPORT int usb_parse_configuration(struct usb_config_descriptor* config, unsigned char* buffer);
USB_DEVFS_EXPORT void usb_destroy_configuration(struct usb_device* dev);

// URB streams: a ring of transfers of `size` bytes kept queued on one bulk endpoint: ten, or as many as keep the ring
// within 14 MiB of the kernel's usbfs memory budget (eight at the largest capture transfers). The caller's stream
// pointer is set as soon as the stream exists, also when a later setup step fails; every stream that exists is released
// by exactly one usb_cleanup_stream. A stream whose poll failed keeps returning that code.
USB_DEVFS_EXPORT int usb_setup_stream_read(usb_dev_handle* dev,
                                           int ep,
                                           int size,
                                           int timeout,
                                           usb_stream** stream,
                                           usb_stream_callback callback,
                                           void* userData);
USB_DEVFS_EXPORT int usb_poll_stream_read(usb_stream* stream);
USB_DEVFS_EXPORT int usb_setup_stream_write(usb_dev_handle* dev,
                                            int ep,
                                            int size,
                                            int timeout,
                                            usb_stream** stream,
                                            usb_stream_callback callback,
                                            void* userData);
USB_DEVFS_EXPORT int usb_poll_stream_write(usb_stream* stream);
USB_DEVFS_EXPORT int usb_cleanup_stream(usb_stream* stream);

#ifdef __cplusplus
} // extern "C"
#endif
