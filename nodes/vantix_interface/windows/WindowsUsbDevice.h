#pragma once

#include "vantix_interface/usb/UsbDevice.h"
#include "vantix_interface/windows/UsbHostInfo.h"
#include "vantix_interface/windows/WindowsApi.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

// The USB device of the Windows build: one device-interface path opened through WinUSB. Init turns the bulk pipes of
// alternate setting 0 into the endpoint list, checks (or downloads) the firmware and sets the pipe policies; the
// commands go through the base's scrambled Write, Read and ReseedDevice, each transfer wrapped in its pipe timeout;
// a capture is one read thread keeping ten overlapped reads in flight.
//
// Threads: Init runs on the devices manager's poll thread; transfers on whichever thread the device model uses (the
// base's I/O lock orders them); StartStream, JoinStreamThreads and the destructor on the model's control thread, one
// at a time. The read thread runs the stream's callbacks.
class WindowsUsbDevice : public UsbDevice {
public:
    // Opens nothing. Throws RecoverableException while the device data are placeholders (PlaceholderDataGuard).
    WindowsUsbDevice(const std::string* hexLines, U32 hexLineCount, std::string devicePath, DeviceType deviceType);
    // Stops and joins the stream threads, then frees the WinUSB handle and closes the file.
    ~WindowsUsbDevice() override;

    // Opens the path, identifies the host controller, initialises WinUSB and lists the bulk pipes; then checks the
    // firmware (downloading it when it is not right, which leaves the device not ready) and sets the pipe policies.
    // Throws RecoverableException on every failed call.
    void Init(const ProgressFunction& progress) override;

    void StartStream(const UsbEndpoint& endpoint,
                     U32 transferSize,
                     StreamDataFunction data,
                     StreamEventFunction spooled,
                     StreamEventFunction stopped) override;
    bool StopStream() override;
    void JoinStreamThreads() override;

    void ControlRequestOut(const std::vector<U8>& data, U8 request, U8 value, U8 index) override;
    std::vector<U8> ControlRequestIn(U16 length, U8 request, U8 value, U8 index) override;
    void DownloadFx2Data(U32 address, const U8* data, U32 length) override;

    // Whether the device still answers a request for its device descriptor. Throws nothing.
    bool IsDeviceStillConnected() override;
    // The largest transfer the driver takes on the bulk pipes (read by Init from the last bulk pipe; 0 before).
    U32 GetMaxTransferSize() const override { return mMaxTransferSize; }
    UsbHostInfo::HostControllerVendor GetHostControllerVendor() const { return mHostControllerVendor; }
    // Finds the host controller among this device's ancestors. True with `vendor` and `name` (the controller's
    // description) set; false, leaving both alone, when the path does not parse or no ancestor is a host controller.
    bool GetHostControllerName(UsbHostInfo::HostControllerVendor& vendor, std::string& name);

protected:
    // Each wraps the transfer in the pipe's transfer timeout and words its failures itself.
    int BulkTransferOut(const UsbEndpoint& out, const U8* packet, U32 length) override;
    int BulkTransferIn(const UsbEndpoint& in, U8* buffer, U32 length) override;
    // Replaces the allocator of stream transfer buffers (std::malloc; receivers release them with free()), for tests
    // of exhausted memory: it returns null for a buffer it cannot give. Set it while no stream runs.
    void SetStreamMemoryAllocator(std::function<void*(size_t)> allocator) {
        mAllocateStreamMemory = std::move(allocator);
    }

private:
    // One read of the ring: its buffer, its OVERLAPPED and that OVERLAPPED's auto-reset event.
    struct ReadSlot {
        U8* mBuffer = nullptr;
        OVERLAPPED mOverlapped{};
        HANDLE mEvent = nullptr;
        bool mInFlight = false; // queued, and not yet seen to complete: the system may still write to the slot
    };
    static constexpr U32 kReadRingSize = 10;
    using ReadRing = std::array<ReadSlot, kReadRingSize>;

    // What one stream thread works with: its own copies, so the next StartStream cannot change them under it.
    struct StreamRun {
        UsbEndpoint mEndpoint;
        U32 mTransferSize = 0;
        StreamDataFunction mData;
        StreamEventFunction mSpooled;
        StreamEventFunction mStopped;
    };

    // A stream transfer buffer; throws RecoverableMemoryException when memory is exhausted.
    U8* AllocateStreamBuffer(U32 size);
    void ReadThread(StreamRun run, std::promise<void> done);
    void WriteThread(std::promise<void> done);
    void AbortStreamPipe(U8 pipe);
    void QueueStreamRead(U8 pipe, ReadSlot& slot, U32 size);
    // Waits for the slot's read to complete and checks that it moved `expectedSize` bytes.
    void WaitForTransfer(U32 expectedSize, ReadSlot& slot, U32 timeoutMs);
    // Frees the ring once every read still in flight has completed; leaks it when they do not complete in time.
    static void ReleaseReadRing(std::unique_ptr<ReadRing> ring);

    void SetPipeTimeout(U8 pipe, ULONG milliseconds);
    void SetPipeFlag(U8 pipe, ULONG policy, bool value);
    void SetBulkPipePolicies();
    void ControlTransfer(const WINUSB_SETUP_PACKET& setup, U8* buffer);

    const std::string mDevicePath;
    HANDLE mFileHandle = INVALID_HANDLE_VALUE;
    bool mFileOpen = false;
    WINUSB_INTERFACE_HANDLE mWinUsbHandle = nullptr;
    bool mWinUsbInitialised = false;
    USB_INTERFACE_DESCRIPTOR mInterfaceDescriptor{};
    U32 mMaxTransferSize = 0;
    UsbHostInfo::HostControllerVendor mHostControllerVendor = UsbHostInfo::HostControllerVendor::Unknown;

    std::thread mReadThread;
    std::thread mWriteThread;
    // Fulfilled by each stream thread on its way out; StartStream waits on them before joining an old thread.
    std::future<void> mReadThreadDone;
    std::future<void> mWriteThreadDone;
    std::atomic<bool> mReadThreadShouldTerminate{false};
    std::atomic<bool> mWriteThreadShouldTerminate{false};
    std::function<void*(size_t)> mAllocateStreamMemory;
};
