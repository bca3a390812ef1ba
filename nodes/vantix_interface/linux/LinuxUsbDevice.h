#pragma once

#include "vantix_interface/usb/UsbDevice.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct usb_device;
typedef struct usb_dev_handle usb_dev_handle;
typedef struct usb_stream usb_stream;

// A capture device on Linux, reached through the USB layer over the kernel's device filesystem: interface 0 claimed
// for the object's life, scrambled commands as bulk transfers, vendor control requests, and one URB stream at a time,
// run by a thread of its own that hands every filled transfer to the stream's data function.
//
// Bulk commands and stream polls take turns under the I/O mutex: a command waits for the poll in progress (at most the
// stream timeout). The stream's data function runs inside a poll, with that mutex held: it must not send commands
// (StopStream is fine). The spooled and stopped functions run with no lock held and send the device's start and stop
// commands. A stream's clean-up does not take the I/O mutex, since the USB layer hands every completion to its own
// caller whoever reaps it: commands go through while it waits, up to half a second, for cancelled transfers. They
// still wait while it clears the endpoint's halt: the kernel holds the device's lock through that request, which a
// hung device answers only at the kernel's 5 s timeout, and every request on the device file, reaps included, takes
// that lock.
//
// StartStream, JoinStreamThreads and the destructor are called by one thread at a time; StopStream from any thread.
class LinuxUsbDevice final : public UsbDevice {
public:
    // Per transfer of a stream: a poll that waits longer ends the stream.
    static constexpr int kStreamTimeoutMs = 550;

    // Opens the device and claims interface 0; throws UsbOpenException when either fails, and RecoverableException
    // without opening it while the device data are placeholders (PlaceholderDataGuard). Reads the bus-list record
    // `device` (its descriptors and bulk endpoints) only here: the caller holds the USB layer's lock across the call
    // when another thread may rescan the bus.
    LinuxUsbDevice(const std::string* hexLines, U32 hexLineCount, struct usb_device* device, DeviceType type);
    // Stops and joins a stream thread still running, releases the interface and closes the device; throws nothing.
    ~LinuxUsbDevice() override;

    void Init(const ProgressFunction& progress) override;

    void StartStream(const UsbEndpoint& endpoint,
                     U32 transferSize,
                     StreamDataFunction data,
                     StreamEventFunction spooled,
                     StreamEventFunction stopped) override;
    bool StopStream() override;
    void JoinStreamThreads() override;

    // The index argument is not sent: these requests always carry a wIndex of 0.
    void ControlRequestOut(const std::vector<U8>& data, U8 request, U8 value, U8 index) override;
    std::vector<U8> ControlRequestIn(U16 length, U8 request, U8 value, U8 index) override;
    void DownloadFx2Data(U32 address, const U8* data, U32 length) override;

protected:
    int BulkTransferOut(const UsbEndpoint& out, const U8* packet, U32 length) override;
    int BulkTransferIn(const UsbEndpoint& in, U8* buffer, U32 length) override;

private:
    // What one stream thread runs with: its own copies of the request, so that the next StartStream may replace the
    // stored ones while this thread finishes.
    struct StreamRun {
        UsbEndpoint mEndpoint;
        U32 mTransferSize = 0;
        StreamDataFunction mData;
        StreamEventFunction mSpooled;
        StreamEventFunction mStopped;
    };

    // Waits (at most 2 s) for the previous thread of a direction to signal its end, then joins it.
    static void JoinPreviousStreamThread(std::thread& thread, std::future<void>& done, const char* failure);

    void ReadThread(StreamRun run, std::promise<void> done);
    void WriteThread(StreamRun run, std::promise<void> done);
    // Releases a stream (none: nothing to do).
    void CleanUpStream(usb_stream* stream);
    // Logs why a read poll failed.
    static void LogReadPollFailure(int code);
    // Reports a stream's end code through its data function; an exception from it is logged.
    static void ReportStreamError(const StreamRun& run, VantixExceptionType code);
    // Calls the stopped function; an exception from it is logged.
    static void CallStoppedFunction(const StreamRun& run, const char* failure);
    // The stream layer's per-transfer functions; `user` is the thread's StreamRun.
    static void ReadStreamCallback(unsigned char* buffer, uint32_t size, void* user);
    static void WriteStreamCallback(unsigned char* buffer, uint32_t size, void* user);

    usb_dev_handle* mHandle = nullptr;
    // The bulk endpoints of the first alternate setting of the first interface, in descriptor order.
    std::vector<UsbEndpoint> mBulkEndpoints;

    // Serialises the bulk transfers and the stream polls on the device file. Taken after the base's I/O lock; the USB
    // layer's lock may be taken inside it.
    std::mutex mTransferMutex;

    std::atomic<bool> mReadStop{false};
    std::atomic<bool> mWriteStop{false};
    std::thread mReadThread;
    std::thread mWriteThread;
    std::future<void> mReadDone;
    std::future<void> mWriteDone;
};
