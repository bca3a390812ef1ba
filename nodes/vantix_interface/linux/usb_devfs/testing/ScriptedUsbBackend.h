#pragma once

#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbDevice.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace UsbDevfsTesting {

// A scripted usbfs in the kernel's place, installed for its lifetime. Device files are opened for real (a fake tree of
// regular files under USB_DEVFS_PATH), or, for a scripted device without one, as /dev/null; the ioctl requests on a
// scripted device's files are answered by its script, with real per-file queues of pending and completed URBs. Like
// the kernel, it writes a URB's status, length and IN data into the caller's memory only when the URB is reaped, and
// it reads every URB a file still holds when the file is closed, so AddressSanitizer reports a URB freed too early.
// A device leaves the bus in the kernel's order (ScriptedUsbDevice::Unplug). Files of unscripted paths answer every
// request with ENOTTY, as regular files do.
class ScriptedUsbBackend final : public UsbDevfsBackend {
public:
    ScriptedUsbBackend();
    ~ScriptedUsbBackend() override;
    ScriptedUsbBackend(const ScriptedUsbBackend&) = delete;
    ScriptedUsbBackend& operator=(const ScriptedUsbBackend&) = delete;

    // The device whose file is "<any path>/<bus>/<file>".
    ScriptedUsbDevice& AddDevice(const std::string& bus, const std::string& file);

    // The `nth` allocation from now on (1: the next) fails.
    void FailAllocation(int nth);
    // Every allocation fails while set.
    void FailAllAllocations(bool fail);
    // How many allocations were asked for so far.
    int Allocations() const;

    // Charges every URB, from its submission until it is reaped or its file closed, with its buffer length plus
    // `overheadPerUrb` against a budget of `bytes` for all files, as the kernel's usbfs memory limit does; a
    // submission past it fails with ENOMEM. 0 bytes: no limit (the default).
    void SetUrbMemoryLimit(size_t bytes, size_t overheadPerUrb);
    // The bytes charged now.
    size_t UrbMemory() const;

    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    void WaitForCompletion(int fd, int milliseconds) override;
    void* Allocate(std::size_t size) override;

private:
    friend class ScriptedUsbDevice;

    struct Completion {
        usbdevfs_urb* urb;
        int status;
        int actualLength;
        uint64_t ordinal;  // the submission's number on its endpoint
        uint64_t sequence; // the submission's number on the backend
        size_t charge;     // of the memory limit
    };

    struct OpenFile {
        ScriptedUsbDevice* device;
        bool readOnly;
        std::deque<Completion> pending;   // submitted, not completed
        std::deque<Completion> swapped;   // completing after the endpoint's next URB
        std::deque<Completion> completed; // completed, not reaped
        int gapReaps = 0;                 // reaps left before the URBs of an unplugged device are killed
    };

    OpenFile* FileLocked(int fd);
    int SubmitLocked(OpenFile& file, usbdevfs_urb* urb);
    int ReapLocked(OpenFile& file, void* argument);
    int DiscardLocked(OpenFile& file, usbdevfs_urb* urb);
    int ControlLocked(ScriptedUsbDevice& device, usbdevfs_ctrltransfer* transfer);
    int DeviceIoctlLocked(ScriptedUsbDevice& device, usbdevfs_ioctl* command);
    void CompleteLocked(OpenFile& file, const Completion& completion);
    int ReleaseLocked(ScriptedUsbDevice& device, uint8_t endpoint, int count);
    void UnplugLocked(ScriptedUsbDevice& device, int gapReaps);
    void KillPendingLocked(OpenFile& file);
    void UnchargeLocked(const Completion& completion);

    mutable std::mutex mMutex; // guards the files, every device's script and the allocation faults; a leaf lock
    std::condition_variable mCompleted;
    int mWaiters = 0;
    std::vector<std::unique_ptr<ScriptedUsbDevice>> mDevices;
    std::map<int, OpenFile> mFiles;
    uint64_t mSubmissions = 0;
    size_t mUrbMemoryLimit = 0;
    size_t mUrbOverhead = 0;
    size_t mUrbMemory = 0;
    int mAllocations = 0;
    int mAllocationCountdown = 0;
    bool mFailAllAllocations = false;
    UsbDevfsBackend* mPrevious;
};

} // namespace UsbDevfsTesting
