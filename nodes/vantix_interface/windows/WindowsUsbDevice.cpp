/*
 * Opens one device-interface path through WinUSB, brings the device up and carries its bulk and
 * control transfers. Init has to come first, because it makes the handle that the transfers pass
 * to WinUSB; it works in the order file, WinUSB, endpoint list, firmware, pipe policies, each step
 * needing the one before. A transfer that fails or moves fewer bytes than asked ends in a
 * RecoverableException, so a normal return means the full length went through. Two flags record
 * which handles exist, and the destructor releases by them after its threads have ended.
 */
#include "vantix_interface/windows/WindowsUsbDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/usb/PlaceholderDataGuard.h"
#include "vantix_interface/windows/WindowsSystemError.h"

#include <string>
#include <utility>

namespace {

// Limits for one bulk transfer, set on the pipe just before it and cleared after it. A transfer
// that runs past its limit fails and is reported as an exception.
constexpr ULONG kReadTimeoutMs = 200;
constexpr ULONG kWriteTimeoutMs = 1000;

// Request types of the USB setup packet: a vendor request addressed to the device. Bit 0x80 gives
// the direction, so 0xC0 is 0x40 with the data stage coming in.
constexpr U8 kVendorOut = 0x40;
constexpr U8 kVendorIn = 0xC0;
constexpr U8 kFirmwareLoadRequest = 0xA0;

// The USB standard fixes the device descriptor at 18 bytes.
constexpr UCHAR kDeviceDescriptorLength = 18;
constexpr USHORT kEnglishUs = 0x0409;

// A null description becomes an empty string, because building a std::string from a null pointer
// is undefined.
std::string Text(const char* what) {
    return what != nullptr ? what : "";
}

} // namespace

// A throw from the body skips this class's destructor; that leaks nothing, as no handle is open
// yet.
WindowsUsbDevice::WindowsUsbDevice(const std::string* hexLines,
                                   U32 hexLineCount,
                                   std::string devicePath,
                                   DeviceType deviceType)
    : UsbDevice(hexLines, hexLineCount, deviceType), mDevicePath(std::move(devicePath)) {
    // Placeholder device data must never reach a real instrument; Init would open it.
    PlaceholderDataGuard::RefuseInstrument(deviceType, mDevicePath);
}

// The threads must end before the handles go, since they work on the WinUSB handle. That handle
// was made from the file handle, so it is freed first. Destroying a std::thread that is still
// joinable would terminate the process, hence the joins.
WindowsUsbDevice::~WindowsUsbDevice() {
    if (mReadThread.joinable()) {
        // exchange sets the stop flag and returns its old value in one step, so the warning
        // appears only when nobody had asked the thread to stop.
        if (!mReadThreadShouldTerminate.exchange(true)) {
            TERVAN_LOG("Warning: ~VantixDevice called when mReadThreadShouldTerminate was false.");
        }
        mReadThread.join();
    }
    if (mWriteThread.joinable()) {
        if (!mWriteThreadShouldTerminate.exchange(true)) {
            TERVAN_LOG("Warning: ~VantixDevice called when mWriteThreadShouldTerminate was false.");
        }
        mWriteThread.join();
    }
    if (mWinUsbInitialised) {
        WinUsb_Free(mWinUsbHandle);
    }
    if (mFileOpen) {
        CloseHandle(mFileHandle);
    }
    TERVAN_LOG("~VantixDevice()");
}

void WindowsUsbDevice::Init(const ProgressFunction& progress) {
    // WinUsb_Initialize needs a handle opened with FILE_FLAG_OVERLAPPED, and the stream's
    // overlapped reads depend on it too.
    mFileHandle = CreateFileA(mDevicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (mFileHandle == INVALID_HANDLE_VALUE) {
        // Saved before the callback runs, because calls made there can overwrite the thread's last
        // error.
        const DWORD error = GetLastError();
        if (const auto message = gDeviceMessageCallback.Get()) {
            message(
                "A Vantix device was found, but there was a problem connecting to it.  Another application may "
                "be using it.  Please let us know if the issue persists.");
        }
        throw RecoverableException("CreateFile failed; " + SystemErrorText(error));
    }
    // Flagged at once, so the handle is closed however the rest of Init ends.
    mFileOpen = true;

    std::string controllerName;
    // Identification is informative only: on failure the vendor keeps its previous value and Init
    // carries on.
    if (GetHostControllerName(mHostControllerVendor, controllerName)) {
        TERVAN_LOG("Usb Host type in use: " + UsbHostInfo::HostControllerVendorString(mHostControllerVendor) +
                   ". Full name: " + controllerName);
    } else {
        TERVAN_LOG("Unable to identify USB host controller in use.");
    }

    if (!WinUsb_Initialize(mFileHandle, &mWinUsbHandle)) {
        const DWORD error = GetLastError();
        if (const auto message = gDeviceMessageCallback.Get()) {
            message(
                "A Vantix device was found, but the USB interface initialization failed. Please let us know if "
                "the issue persists.");
        }
        throw RecoverableException("WinUsb_Initialize failed; " + SystemErrorText(error));
    }
    // Set only after success, so the destructor never frees a handle that WinUSB did not give. If
    // the call above fails, mFileOpen alone still gets the file closed.
    mWinUsbInitialised = true;

    if (!WinUsb_QueryInterfaceSettings(mWinUsbHandle, 0, &mInterfaceDescriptor)) {
        throw RecoverableException("WinUsb_QueryInterfaceSettings failed; " + LastErrorText());
    }
    // Collected in a local list and moved into mEndpoints after the loop, so a failed query does
    // not leave half a list behind.
    std::vector<UsbEndpoint> endpoints;
    for (UCHAR index = 0; index < mInterfaceDescriptor.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (!WinUsb_QueryPipe(mWinUsbHandle, 0, index, &pipe)) {
            throw RecoverableException("WinUsb_QueryPipe failed; " + LastErrorText());
        }
        // Pipes of other types are left out. PipeId carries the direction in bit 0x80: 0x81 is
        // endpoint 1 in, 0x01 is endpoint 1 out.
        if (pipe.PipeType == UsbdPipeTypeBulk) {
            endpoints.emplace_back(pipe.PipeId, pipe.MaximumPacketSize);
        }
    }
    mEndpoints = std::move(endpoints);

    switch (mDeviceType) {
        case DeviceType::Vantix:
        case DeviceType::Vantix16:
        case DeviceType::Vantix4:
        case DeviceType::Vantix8:
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
        case DeviceType::UnprogrammedFx2:
        case DeviceType::UnprogrammedFx3: {
            // A blank FX2 board is given its firmware at once.
            const FirmwareLines blankLines = InitUnprogrammedFirmwareLines();
            // A blank board is recognised by the firmware lines this object carries, not by
            // mDeviceType.
            if (mHexLines == blankLines.mLines) {
                DownloadFirmware();
                mFirmwareReady = true;
            }
            if (!IsFirmwareDownloaded(progress)) {
                // The device comes back with the new firmware as a new device; this object is not used.
                DownloadFirmware();
                // Returns before any pipe policy is set.
                return;
            }
            for (const UsbEndpoint& endpoint : mEndpoints) {
                ULONG maxTransferSize = 0;
                // WinUSB takes the size of the value here and writes back the number of bytes it
                // stored, so it is set afresh for each endpoint.
                ULONG valueLength = sizeof(maxTransferSize);
                if (!WinUsb_GetPipePolicy(mWinUsbHandle, endpoint.GetAddress(), MAXIMUM_TRANSFER_SIZE, &valueLength,
                                          &maxTransferSize)) {
                    throw RecoverableException("WinUsb_GetPipePolicy MAXIMUM_TRANSFER_SIZE failed; " + LastErrorText());
                }
                mMaxTransferSize = maxTransferSize;
                // With this off, a short packet ends a read at once. BulkTransferIn then sees the
                // smaller count and throws, instead of waiting for more data until the timeout.
                SetPipeFlag(endpoint.GetAddress(), IGNORE_SHORT_PACKETS, false);
                // The mask drops the direction bit, so 0x01 and 0x81 both give 1 and keep WinUSB's
                // ordinary buffering, while 0x82 gives 2 and gets RAW_IO. Raw reads skip that
                // buffering, and their length must be a multiple of the endpoint's maximum packet
                // size.
                if ((endpoint.GetAddress() & 0x7F) != 1) {
                    SetPipeFlag(endpoint.GetAddress(), RAW_IO, true);
                }
            }
            mFirmwareReady = true;
            break;
        }
        // This type gets the same two policies without a firmware check. The maximum transfer size
        // is not queried either, so Init leaves mMaxTransferSize as it was, 0 on a new object.
        case DeviceType::VantixStart:
            for (const UsbEndpoint& endpoint : mEndpoints) {
                SetPipeFlag(endpoint.GetAddress(), IGNORE_SHORT_PACKETS, false);
                if ((endpoint.GetAddress() & 0x7F) != 1) {
                    SetPipeFlag(endpoint.GetAddress(), RAW_IO, true);
                }
            }
            mFirmwareReady = true;
            break;
        // Init returns normally here, but sets no policy and does not mark the firmware ready.
        case DeviceType::Unknown:
            break;
    }
}

// Sends one packet and waits for it. The purpose set by the caller only shapes the error text;
// success is judged by length alone.
int WindowsUsbDevice::BulkTransferOut(const UsbEndpoint& out, const U8* packet, U32 length) {
    const BulkTransferPurpose& purpose = CurrentBulkTransferPurpose();
    const std::string what = purpose.mReseed ? std::string() : Text(purpose.mWhat) + ", ";
    // Outside a reseed the message gives the purpose's own data length rather than the packet's.
    // With length 64, mDataLength 10 and 32 bytes moved, the text ends in "10, 32".
    const U32 reportedLength = purpose.mReseed ? length : purpose.mDataLength;

    SetPipeTimeout(out.GetAddress(), kWriteTimeoutMs);
    ULONG transferred = 0;
    // WinUSB does not write to an OUT buffer; its signature is not const.
    const BOOL written =
        WinUsb_WritePipe(mWinUsbHandle, out.GetAddress(), const_cast<U8*>(packet), length, &transferred, nullptr);
    // Read before the timeout is reset, as that call can replace the last error.
    const DWORD error = written ? DWORD{ERROR_SUCCESS} : GetLastError();
    // Set back whatever the transfer did; a failure here is reported before the transfer's own.
    SetPipeTimeout(out.GetAddress(), 0);
    if (!written) {
        throw RecoverableException("WinUsb_WritePipe failed; " + what + SystemErrorText(error));
    }
    if (transferred != length) {
        throw RecoverableException("WinUsb_WritePipe failed; " + what + std::to_string(reportedLength) + ", " +
                                   std::to_string(transferred));
    }
    return static_cast<int>(transferred);
}

// Reads exactly length bytes or throws.
int WindowsUsbDevice::BulkTransferIn(const UsbEndpoint& in, U8* buffer, U32 length) {
    const std::string what = Text(CurrentBulkTransferPurpose().mWhat);

    SetPipeTimeout(in.GetAddress(), kReadTimeoutMs);
    ULONG transferred = 0;
    const BOOL read = WinUsb_ReadPipe(mWinUsbHandle, in.GetAddress(), buffer, length, &transferred, nullptr);
    const DWORD error = read ? DWORD{ERROR_SUCCESS} : GetLastError();
    // 0 means no timeout, so a later transfer on this pipe that sets none can wait without limit.
    SetPipeTimeout(in.GetAddress(), 0);
    if (!read) {
        throw RecoverableException("WinUsb_ReadPipe failed; " + what + ", " + SystemErrorText(error));
    }
    // A short read is an error even though WinUSB reports success: 512 bytes asked and 64 received
    // throws, with those 64 already in the caller's buffer.
    if (transferred != length) {
        throw RecoverableException("WinUsb_ReadPipe failed; " + what + ", " + std::to_string(length) + ", " +
                                   std::to_string(transferred));
    }
    return static_cast<int>(transferred);
}

// WinUSB checks the value's size against the policy: the timeout is a ULONG, while the on/off
// policies in SetPipeFlag take a single UCHAR.
void WindowsUsbDevice::SetPipeTimeout(U8 pipe, ULONG milliseconds) {
    if (!WinUsb_SetPipePolicy(mWinUsbHandle, pipe, PIPE_TRANSFER_TIMEOUT, sizeof(milliseconds), &milliseconds)) {
        throw RecoverableException("WinUsb_SetPipePolicy failed; " + LastErrorText());
    }
}

void WindowsUsbDevice::SetPipeFlag(U8 pipe, ULONG policy, bool value) {
    UCHAR flag = value ? 1 : 0;
    if (!WinUsb_SetPipePolicy(mWinUsbHandle, pipe, policy, sizeof(flag), &flag)) {
        throw RecoverableException("WinUsb_SetPipePolicy failed; " + LastErrorText());
    }
}

void WindowsUsbDevice::ControlRequestOut(const std::vector<U8>& data, U8 request, U8 value, U8 index) {
    // The setup packet's length field has 16 bits; the cast below would turn 65536 into 0.
    if (data.size() > 0xFFFF) {
        TERVAN_ASSERT_FAIL("control transfer longer than 65535 bytes");
    }
    // WinUSB does not write to the data stage of an OUT request; its buffer is not const.
    std::vector<U8> buffer = data;
    ControlTransfer({kVendorOut, request, value, index, static_cast<USHORT>(buffer.size())}, buffer.data());
}

// The result holds exactly length bytes, since ControlTransfer throws when fewer arrive.
std::vector<U8> WindowsUsbDevice::ControlRequestIn(U16 length, U8 request, U8 value, U8 index) {
    std::vector<U8> buffer(length, 0);
    ControlTransfer({kVendorIn, request, value, index, length}, buffer.data());
    return buffer;
}

void WindowsUsbDevice::DownloadFx2Data(U32 address, const U8* data, U32 length) {
    // Only an FX3 takes addresses above 16 bits; for other devices the index field of the request
    // stays 0.
    if (address > 0xFFFF && !IsFx3Device()) {
        TERVAN_ASSERT_FAIL("invalid FX2/3 command");
    }
    if (length > 0xFFFF) {
        TERVAN_ASSERT_FAIL("control transfer longer than 65535 bytes");
    }
    std::vector<U8> buffer(data, data + length);
    // The 32-bit address is split over two 16-bit fields, low half in value and high half in
    // index: 0x40012345 goes out as value 0x2345 and index 0x4001.
    ControlTransfer({kVendorOut, kFirmwareLoadRequest, static_cast<USHORT>(address & 0xFFFF),
                     static_cast<USHORT>(address >> 16), static_cast<USHORT>(length)},
                    buffer.data());
}

// setup.Length serves as both the buffer size and the expected byte count, so buffer must hold at
// least that many bytes in either direction.
void WindowsUsbDevice::ControlTransfer(const WINUSB_SETUP_PACKET& setup, U8* buffer) {
    ULONG transferred = 0;
    if (!WinUsb_ControlTransfer(mWinUsbHandle, setup, buffer, setup.Length, &transferred, nullptr)) {
        throw RecoverableException("WinUsb_ControlTransfer failed; " + LastErrorText());
    }
    if (transferred != setup.Length) {
        throw RecoverableException("WinUsb_ControlTransfer failed; " + std::to_string(setup.Length) + ", " +
                                   std::to_string(transferred));
    }
}

bool WindowsUsbDevice::IsDeviceStillConnected() {
    // Without a WinUSB handle there is nothing to ask, as after an Init that failed early.
    if (!mWinUsbInitialised) {
        return false;
    }
    UCHAR descriptor[kDeviceDescriptorLength] = {};
    ULONG transferred = 0;
    // Failure is returned as false rather than thrown, so callers can use this as a plain test.
    // The language id matters only for string descriptors.
    return WinUsb_GetDescriptor(mWinUsbHandle, USB_DEVICE_DESCRIPTOR_TYPE, 0, kEnglishUs, descriptor,
                                sizeof(descriptor), &transferred) &&
           transferred != 0;
}
