/*
 * Drives one opened USB device: short commands and vendor requests go straight to the layer, while
 * a stream runs as a loop on a thread of its own. StartStream joins the previous thread of that
 * direction, raises the in-progress flag, clears the stop flag and hands the thread a private copy
 * of the request. The thread sets up its transfers, runs the spooled function, then polls until a
 * stop flag, a failed poll or an exception ends the loop. After the loop it calls the stopped
 * function, cleans up, clears the in-progress flag, reports a failure through the data function
 * and last of all fulfils its promise, which the next StartStream waits on.
 */
#include "vantix_interface/linux/LinuxUsbDevice.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/linux/LinuxDevicesManager.h"
#include "vantix_interface/linux/UsbOpenException.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/usb/PlaceholderDataGuard.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

namespace {

constexpr int kCommandTimeoutMs = 200;
// The request type byte: 0x40 is a vendor request to the device, and the direction bit 0x80 added
// to it gives 0xC0 for answers coming back.
constexpr int kVendorRequestOut = 0x40;
constexpr int kVendorRequestIn = 0xC0;
constexpr int kFirmwareLoadRequest = 0xA0;
constexpr U8 kBulkAttributes = 2;
// Between queuing the transfers and the spooled function, which starts the device sending.
constexpr std::chrono::milliseconds kSpoolPause{10};
// How long StartStream waits for the previous stream thread of the direction to finish.
constexpr std::chrono::seconds kPreviousStreamWait{2};

// The bulk endpoints of the first alternate setting of the first interface of the first configuration; none when
// the device reported no such setting.
std::vector<UsbEndpoint> BulkEndpointsOf(const struct usb_device& device) {
    std::vector<UsbEndpoint> endpoints;
    const struct usb_config_descriptor* configuration = device.config;
    // Each level is checked before the next is read, so a record without descriptors yields an
    // empty list instead of a null dereference.
    if (configuration == nullptr || configuration->bNumInterfaces == 0 || configuration->interface == nullptr ||
        configuration->interface[0].num_altsetting == 0 || configuration->interface[0].altsetting == nullptr) {
        return endpoints;
    }
    const struct usb_interface_descriptor& setting = configuration->interface[0].altsetting[0];
    for (int index = 0; setting.endpoint != nullptr && index < setting.bNumEndpoints; ++index) {
        const struct usb_endpoint_descriptor& endpoint = setting.endpoint[index];
        // The whole attribute byte must equal 2, so control, isochronous and interrupt endpoints
        // are left out. Descriptor order is kept for those that remain.
        if (endpoint.bmAttributes == kBulkAttributes) {
            endpoints.emplace_back(endpoint.bEndpointAddress, endpoint.wMaxPacketSize);
        }
    }
    return endpoints;
}

// Calls `body` and tells whether it threw: the stream thread never lets an exception out.
template <typename Body>
bool Throws(Body&& body) {
    // An exception that left a std::thread's function would end the whole process, so everything
    // is caught here, including types not derived from std::exception.
    try {
        body();
        return false;
    } catch (...) {
        return true;
    }
}

} // namespace

LinuxUsbDevice::LinuxUsbDevice(const std::string* hexLines,
                               U32 hexLineCount,
                               struct usb_device* device,
                               DeviceType type)
    : UsbDevice(hexLines, hexLineCount, type), mBulkEndpoints(BulkEndpointsOf(*device)) {
    // Before the device is opened: placeholder device data must never reach a real instrument.
    PlaceholderDataGuard::RefuseInstrument(type, LinuxDevicesManager::GetDevicePath(device));
    mHandle = usb_open(device);
    if (mHandle == nullptr) {
        // errno is saved first, because building the message string may allocate and overwrite it.
        const int error = errno;
        throw UsbOpenException("usb_open failed.", error);
    }
    const int claimed = usb_claim_interface(mHandle, 0);
    if (claimed != 0) {
        // A constructor that throws gets no destructor call, so the handle has to be closed here
        // or it would leak.
        usb_close(mHandle);
        // The layer's result is a negative errno, while UsbOpenException holds the positive one: a
        // claim that returns -16 keeps -16 in the text and gives GetError() 16.
        throw UsbOpenException("usb_claim_interface failed. " + std::to_string(claimed), -claimed);
    }
}

LinuxUsbDevice::~LinuxUsbDevice() {
    // The models end their streams before they let go of the device; a thread left behind is ended here, because
    // it uses the handle.
    StopStream();
    // StopStream only raises flags, so the handle may be in use until the join returns. Releasing
    // or closing before that would pull it from under a poll.
    JoinStreamThreads();
    const int released = usb_release_interface(mHandle, 0);
    if (released != 0) {
        TERVAN_LOG("usb_release_interface failed. " + std::to_string(released));
    }
    usb_close(mHandle);
}

void LinuxUsbDevice::Init(const ProgressFunction& progress) {
    InitWithEndpoints(mBulkEndpoints, progress, "LinuxUsbDevice::Init() Downloading firmware\n");
}

int LinuxUsbDevice::BulkTransferOut(const UsbEndpoint& out, const U8* packet, U32 length) {
    // The same mutex is held for each stream poll, so this call may first wait for one to finish.
    // The layer's result is returned as it is, and judging a short or failed transfer is left to
    // the caller.
    std::lock_guard lock(mTransferMutex);
    return usb_bulk_write(mHandle, out.GetAddress(), reinterpret_cast<const char*>(packet), static_cast<int>(length),
                          kCommandTimeoutMs);
}

int LinuxUsbDevice::BulkTransferIn(const UsbEndpoint& in, U8* buffer, U32 length) {
    std::lock_guard lock(mTransferMutex);
    return usb_bulk_read(mHandle, in.GetAddress(), reinterpret_cast<char*>(buffer), static_cast<int>(length),
                         kCommandTimeoutMs);
}

void LinuxUsbDevice::ControlRequestOut(const std::vector<U8>& data, U8 request, U8 value, [[maybe_unused]] U8 index) {
    // The layer takes one mutable buffer for both directions.
    std::vector<U8> bytes(data);
    const int size = static_cast<int>(bytes.size());
    const int result = usb_control_msg(mHandle, kVendorRequestOut, request, value, 0,
                                       reinterpret_cast<char*>(bytes.data()), size, kCommandTimeoutMs);
    // A short transfer counts as a failure too: 8 bytes given and 6 sent throws just as a negative
    // error code does. Control requests do not take mTransferMutex.
    if (result != size) {
        throw RecoverableException("usb_control_msg failed; " + std::to_string(size) + ", " + std::to_string(result));
    }
}

std::vector<U8> LinuxUsbDevice::ControlRequestIn(U16 length, U8 request, U8 value, [[maybe_unused]] U8 index) {
    std::vector<U8> answer(length);
    const int result =
        usb_control_msg(mHandle, kVendorRequestIn, request, value, 0,
                        length != 0 ? reinterpret_cast<char*>(answer.data()) : nullptr, length, kCommandTimeoutMs);
    // The answer must fill the requested length exactly, so a caller never receives a vector whose
    // tail is only the initial zeros. A length of 0 passes a null buffer and expects 0 back.
    if (result != length) {
        throw RecoverableException("usb_control_msg failed; " + std::to_string(length) + ", " + std::to_string(result));
    }
    return answer;
}

void LinuxUsbDevice::DownloadFx2Data(U32 address, const U8* data, U32 length) {
    std::vector<U8> bytes(data, data + length);
    // The 32-bit address is split over the two 16-bit request fields, low half in the value and
    // high half in the index: 0x1E600 goes out as value 0xE600 and index 0x1.
    const int result =
        usb_control_msg(mHandle, kVendorRequestOut, kFirmwareLoadRequest, static_cast<int>(address & 0xFFFF),
                        static_cast<int>(address >> 16), length != 0 ? reinterpret_cast<char*>(bytes.data()) : nullptr,
                        static_cast<int>(length), kCommandTimeoutMs);
    if (result != static_cast<int>(length)) {
        throw RecoverableException("usb_control_msg failed. " + std::to_string(result));
    }
}

// --- Streams -------------------------------------------------------------------------------------------------------

void LinuxUsbDevice::StartStream(const UsbEndpoint& endpoint,
                                 U32 transferSize,
                                 StreamDataFunction data,
                                 StreamEventFunction spooled,
                                 StreamEventFunction stopped) {
    AcceptStreamRequest(endpoint, transferSize, std::move(data), std::move(spooled), std::move(stopped));
    StreamRun run{mStreamEndpoint, mStreamTransferSize, mStreamDataCallback, mSpooledCallback, mStreamStoppedCallback};
    const bool in = endpoint.IsIn();
    std::thread& thread = in ? mReadThread : mWriteThread;
    std::future<void>& done = in ? mReadDone : mWriteDone;
    // Must come before the thread is assigned below, since assigning over a joinable std::thread
    // terminates the process. Only the thread of the same direction is waited for.
    JoinPreviousStreamThread(thread, done, in ? "Failed to join to mReadThread." : "Failed to join to mWriteThread.");

    // Raised before the thread exists: a thread whose setup fails at once clears the flag, and
    // setting it afterwards would leave it true with no stream running.
    mStreamInProgress.store(true);
    std::promise<void> completion;
    done = completion.get_future();
    // Cleared here rather than by the thread, so that a stop asked for once StartStream has returned is never lost.
    (in ? mReadStop : mWriteStop).store(false);
    try {
        thread = in ? std::thread(&LinuxUsbDevice::ReadThread, this, std::move(run), std::move(completion))
                    : std::thread(&LinuxUsbDevice::WriteThread, this, std::move(run), std::move(completion));
    } catch (...) {
        // No thread was started to clear the flag, so it is taken back here before the exception
        // goes on to the caller.
        mStreamInProgress.store(false);
        throw;
    }
}

bool LinuxUsbDevice::StopStream() {
    // Both flags are raised whichever direction is running, and nothing is waited for. The flag of
    // an idle direction stays up until StartStream clears it for its next stream.
    mWriteStop.store(true);
    mReadStop.store(true);
    return true;
}

// Joins without asking for a stop, so it blocks for as long as a stream keeps running. Not for use
// from a stream's own functions, as a thread cannot join itself.
void LinuxUsbDevice::JoinStreamThreads() {
    if (mReadThread.joinable()) {
        mReadThread.join();
    }
    if (mWriteThread.joinable()) {
        mWriteThread.join();
    }
}

void LinuxUsbDevice::JoinPreviousStreamThread(std::thread& thread, std::future<void>& done, const char* failure) {
    // Not joinable means that no thread was started in this direction or that it was joined
    // already; there is then no signal to wait for.
    if (!thread.joinable()) {
        return;
    }
    if (done.wait_until(std::chrono::system_clock::now() + kPreviousStreamWait) != std::future_status::ready) {
        TERVAN_ASSERT_FAIL(failure);
    }
    thread.join();
}

void LinuxUsbDevice::ReadThread(StreamRun run, std::promise<void> done) {
    const Tervan::AlternateSignalStack signalStack;
    usb_stream* stream = nullptr;
    // The layer gets the address of `run`, which lives in this thread's frame. It must stay alive
    // until the stream is cleaned up, as each filled transfer reaches the data function through
    // it.
    const int setup = usb_setup_stream_read(mHandle, run.mEndpoint.GetAddress(), static_cast<int>(run.mTransferSize),
                                            kStreamTimeoutMs, &stream, ReadStreamCallback, &run);
    if (setup != 0) {
        TERVAN_LOG("error while trying to setup stream read. code: " + std::to_string(setup));
        if (setup == -ENOMEM) {
            TERVAN_LOG(
                "Error -12 is ENOMEM, and is most likely caused by a small fixed endpoint ring size in the xHCI "
                "module (USB 3.0 host) in Kernel versions 3.3 and earlier. Please contact Tervan Support for "
                "details.");
            TERVAN_LOG(
                "On current kernels it means that the USB device filesystem's memory budget for all programs is "
                "spent: raise it with the kernel parameter usbcore.usbfs_memory_mb (16 MB by default).");
        }
        TERVAN_LOG("attempting to clean up stream after setup failure...");
        // Setup may fail with or without having produced a stream; the pointer began as null, so
        // both cases can go through the same clean-up.
        CleanUpStream(stream);
        TERVAN_LOG("successfully cleaned up stream after setup failure.");
        // Cleared before the report, so a data function that is told of the end finds the stream
        // no longer in progress.
        mStreamInProgress.store(false);
        ReportStreamError(run, VantixExceptionType::ReadQueueError);
        done.set_value();
        return;
    }

    std::this_thread::sleep_for(kSpoolPause);
    // If the start command throws, no poll is made and the stopped function is not called; the
    // stream ends with StartCommandError.
    if (run.mSpooled && Throws(run.mSpooled)) {
        TERVAN_LOG("Failed to send start command to device.");
        CleanUpStream(stream);
        mStreamInProgress.store(false);
        ReportStreamError(run, VantixExceptionType::StartCommandError);
        done.set_value();
        return;
    }

    U64 transfers = 0;
    bool failed = false;
    try {
        for (;;) {
            int polled = 0;
            {
                // Held for one poll only and released between polls, which gives waiting bulk
                // commands their turn.
                std::lock_guard lock(mTransferMutex);
                polled = usb_poll_stream_read(stream);
            }
            if (polled != 0) {
                LogReadPollFailure(polled);
                failed = true;
                break;
            }
            ++transfers;
            // The stop flag is looked at after a successful poll, so a stop takes effect up to one
            // poll later. The exchange also consumes the request. A poll that fails ends the
            // stream as an error even if a stop is pending.
            if (mReadStop.exchange(false)) {
                break;
            }
        }
    } catch (...) {
        // The data function threw: the stream ends, as an error unless a stop was asked for.
        failed = !mReadStop.load();
    }

    // Runs before the clean-up and on failures as well, so the device is told to stop while the
    // stream still exists.
    CallStoppedFunction(run, "Failed to send the stop command to the device. the device might not be responding.");
    CleanUpStream(stream);
    TERVAN_LOG("Successful transfers: " + std::to_string(transfers));
    mStreamInProgress.store(false);
    if (failed) {
        ReportStreamError(run, VantixExceptionType::ReadTimeout);
    }
    // The last step: once this is set, the data, spooled and stopped functions are no longer
    // called by this thread, and a waiting StartStream can join it quickly.
    done.set_value();
}

void LinuxUsbDevice::WriteThread(StreamRun run, std::promise<void> done) {
    const Tervan::AlternateSignalStack signalStack;
    usb_stream* stream = nullptr;
    bool failed = false;
    try {
        const int setup =
            usb_setup_stream_write(mHandle, run.mEndpoint.GetAddress(), static_cast<int>(run.mTransferSize),
                                   kStreamTimeoutMs, &stream, WriteStreamCallback, &run);
        if (setup != 0) {
            CleanUpStream(stream);
            mStreamInProgress.store(false);
            ReportStreamError(run, VantixExceptionType::ReadQueueError);
            done.set_value();
            return;
        }
        if (run.mSpooled) {
            // Unlike in the read thread, an exception from the spooled function lands in the catch
            // below: the stopped function still runs, and the end is reported as ReadTimeout
            // unless a stop was asked for.
            run.mSpooled();
        }
        for (;;) {
            int polled = 0;
            {
                std::lock_guard lock(mTransferMutex);
                polled = usb_poll_stream_write(stream);
            }
            if (polled != 0) {
                failed = true;
                break;
            }
            if (mWriteStop.exchange(false)) {
                break;
            }
        }
    } catch (...) {
        failed = !mWriteStop.load();
    }

    CallStoppedFunction(run, nullptr);
    CleanUpStream(stream);
    mStreamInProgress.store(false);
    if (failed) {
        ReportStreamError(run, VantixExceptionType::ReadTimeout);
    }
    done.set_value();
}

void LinuxUsbDevice::CleanUpStream(usb_stream* stream) {
    if (stream != nullptr) {
        usb_cleanup_stream(stream);
    }
}

void LinuxUsbDevice::LogReadPollFailure(int code) {
    switch (code) {
        case USB_STREAM_NO_MEMORY:
            TERVAN_LOG("Memory exception occurred");
            break;
        case USB_STREAM_TIMEOUT:
            TERVAN_LOG("read timeout");
            break;
        case USB_STREAM_REAP_FAILED:
            TERVAN_LOG("ioctl result not -1 (not still pending)");
            break;
        case USB_STREAM_OUT_OF_ORDER:
            TERVAN_LOG("there appears to be an error in the order of urb completion.");
            break;
        case USB_STREAM_TRANSFER_FAILED:
            TERVAN_LOG("a transfer of the stream failed or came back short");
            break;
        default:
            TERVAN_LOG("ioctl return code for IOCTL_USB_SUBMITURB: " + std::to_string(code));
            break;
    }
}

void LinuxUsbDevice::ReportStreamError(const StreamRun& run, VantixExceptionType code) {
    // The end report carries a null buffer and size 0, so a data function has to check the code
    // before it touches the buffer. A stream that ends on request sends no such report.
    if (run.mData && Throws([&] { run.mData(nullptr, 0, code); })) {
        TERVAN_LOG("the stream's data function failed on the end report");
    }
}

void LinuxUsbDevice::CallStoppedFunction(const StreamRun& run, const char* failure) {
    // The function is called before `failure` is tested, so a null text silences the log line but
    // never skips the call.
    if (run.mStopped && Throws(run.mStopped) && failure != nullptr) {
        TERVAN_LOG(failure);
    }
}

void LinuxUsbDevice::ReadStreamCallback(unsigned char* buffer, uint32_t size, void* user) {
    const StreamRun& run = *static_cast<const StreamRun*>(user);
    if (!run.mData) {
        // The buffer comes with ownership: without a data function it is freed here, otherwise the
        // data function takes it over.
        std::free(buffer);
        return;
    }
    run.mData(buffer, size, VantixExceptionType::NoError);
}

void LinuxUsbDevice::WriteStreamCallback(unsigned char* buffer, uint32_t size, void* user) {
    const StreamRun& run = *static_cast<const StreamRun*>(user);
    if (!run.mData) {
        // An outgoing transfer has no content without a data function to fill it, so a missing one
        // is an error here, whereas the read side just drops the data.
        throw RecoverableException("OnWriteData must be set.");
    }
    run.mData(buffer, size, VantixExceptionType::NoError);
}
