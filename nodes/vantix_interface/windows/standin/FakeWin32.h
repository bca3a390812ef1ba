#pragma once

#include <winusb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The stand-in Win32 system behind the headers in include/: a device tree, device interfaces whose WinUSB pipes reach
// a scripted instrument, handles, events, and a host thread that completes overlapped reads later, as the real system
// does (an aborted read completes on that thread after the abort has returned). Tests script it through these
// functions and start each case with Reset().
namespace FakeWin32 {

// The outcome of one transfer on the bus.
struct TransferResult {
    bool mSucceeded = true;
    DWORD mError = ERROR_SUCCESS;
    ULONG mTransferred = 0;

    static TransferResult Moved(ULONG bytes) { return {true, ERROR_SUCCESS, bytes}; }
    static TransferResult Failed(DWORD error, ULONG bytes = 0) { return {false, error, bytes}; }
};

// The instrument behind a device interface. The defaults fail every synchronous transfer with ERROR_GEN_FAILURE and
// keep every overlapped read pending.
class Instrument {
public:
    virtual ~Instrument() = default;

    // Synchronous transfers, called on the caller's thread with no lock of the stand-in held.
    virtual TransferResult BulkOut(UCHAR pipe, const UCHAR* data, ULONG length);
    virtual TransferResult BulkIn(UCHAR pipe, UCHAR* buffer, ULONG length);
    virtual TransferResult Control(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG length);
    // The overlapped read at the head of a pipe's queue, asked on the host thread with the stand-in's lock held (so it
    // must not call the stand-in): a result completes the read, none leaves it pending until it is aborted, the device
    // is unplugged, or Wake() asks again.
    virtual std::optional<TransferResult> StreamIn(UCHAR pipe, UCHAR* buffer, ULONG length);
};

struct PipeSpec {
    UCHAR mId = 0;
    USBD_PIPE_TYPE mType = UsbdPipeTypeBulk;
    USHORT mMaxPacketSize = 512;
    ULONG mMaxTransferSize = 0x200000; // the pipe's read-only MAXIMUM_TRANSFER_SIZE policy
};

struct DeviceInterfaceSpec {
    GUID mInterfaceGuid{};
    std::string mPath;       // what the interface's detail data names and CreateFileA opens
    std::string mInstanceId; // the device node it belongs to (AddDeviceNode)
    std::vector<PipeSpec> mPipes;
    std::shared_ptr<Instrument> mInstrument;
};

// Handles and allocations still open, to show what a test left behind.
struct OpenObjects {
    unsigned mFiles = 0;
    unsigned mWinUsbHandles = 0;
    unsigned mEvents = 0;
    unsigned mDeviceInfoSets = 0;
    unsigned mLocalAllocations = 0;
    unsigned mPendingReads = 0;

    friend bool operator==(const OpenObjects&, const OpenObjects&) = default;
};

// The setup class of USB controllers, hubs and devices: every device node of the stand-in belongs to it.
extern const GUID kUsbSetupClass;

GUID MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4);
bool SameGuid(const GUID& left, const GUID& right);

// A fresh system: no device, no scripted failure, no handle, abort completions without delay. Pending reads of the
// previous system are dropped without completing.
void Reset();

// A device node under `parentInstanceId` (none for a root).
void AddDeviceNode(const std::string& instanceId, const std::string& description, const std::string& parentInstanceId);
// A present device interface. Its instance id must name a device node.
void AddDeviceInterface(DeviceInterfaceSpec spec);
// The device leaves the bus: its interface is no longer enumerated, every later call on its handles fails with
// ERROR_DEVICE_NOT_CONNECTED and its pending reads complete with that error.
void Unplug(const std::string& path);
// The interface is left out of (or back in) the enumeration while the device goes on answering.
void HideFromEnumeration(const std::string& path, bool hidden);

// The next `count` calls of the named function (its Win32 name, "WinUsb_SetPipePolicy") fail with `error`, after
// `skip` calls that run normally. Functions returning CONFIGRET fail with CR_NO_SUCH_DEVNODE, CreateFileA and
// SetupDiGetClassDevsA with INVALID_HANDLE_VALUE.
void FailCalls(const std::string& function, DWORD error, unsigned count = 1, unsigned skip = 0);

// How often the named function (one that FailCalls can script) has been called since Reset(), and a wait until it
// has been called `count` times. "interface listing" counts the SetupDiGetClassDevsA calls that list the present
// interfaces of an interface class.
unsigned CallCount(const std::string& function);
void WaitForCallCount(const std::string& function, unsigned count);

// The WinUSB calls made on pipes, in order: "SetPipePolicy 0x81 3 200", "ReadPipe 0x81 64", "ReadPipe 0x82 4096
// overlapped", "WritePipe 0x01 5", "AbortPipe 0x82", "ResetPipe 0x82", "GetPipePolicy 0x81 8",
// "ControlTransfer 0xc0 0xa2 0x0001 0x0000 8".
std::vector<std::string> PipeLog();
void ClearPipeLog();
// The current value of a pipe policy of a device (0 when never set).
ULONG PipePolicy(const std::string& path, UCHAR pipe, ULONG policy);

// Aborted reads complete this long after the abort (0 by default: at once, but still on the host thread).
void SetAbortCompletionDelay(std::chrono::milliseconds delay);
// Asks the instruments again about reads they left pending.
void Wake();

OpenObjects CountOpenObjects();

} // namespace FakeWin32
