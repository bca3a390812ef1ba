#pragma once

#include "vantix_interface/testing/FakeDeviceState.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// What the emulated firmware does with one command: it reads the state and queues replies with Reply().
using FakeCommandHandler = std::function<void(FakeDeviceState& device, const FakeCommand& command)>;
// Vendor control requests: OUT gets the data stage, IN returns the answer (a length other than asked fails the
// transfer, as on the bus).
using FakeControlOutHandler =
    std::function<void(FakeDeviceState& device, const std::vector<U8>& data, U8 value, U8 index)>;
using FakeControlInHandler = std::function<std::vector<U8>(FakeDeviceState& device, U16 length, U8 value, U8 index)>;

// What the emulated stream does with its next transfer.
enum class FakeStreamAction {
    Deliver,          // hand the transfer to the host (IN: as the source filled it)
    HoldUntilStopped, // deliver nothing more; wait for the host's stop
    EndWithError,     // end the stream as a failed transfer does
};
// Fills transfer `index` of an IN stream (`buffer` holds the transfer size); for an OUT stream `buffer` is null and
// the source only decides the action.
using FakeStreamSource = std::function<FakeStreamAction(U64 index, U8* buffer, U32 size)>;

// Failures of the transport around a stream.
struct FakeStreamFaults {
    bool mFailSetup = false;   // the queue of transfers cannot be set up: code ReadQueueError, nothing else runs
    bool mFailCleanup = false; // the clean-up fails: OtherUsbError is added to the end code
};

// A UsbDevice with an emulated instrument on the other side of the bus, for the device layer's tests. The host side
// (scrambling, locking, firmware check and download) is the real UsbDevice; this class plays the bus and the
// firmware: it descrambles what the host writes with the real scrambler in the device role (so a seed that drifts
// turns commands into garbage, which fails the test), runs the command, and scrambles the replies as they are read.
//
// Built in: the probe (0x7D), the RAM checksum (0x85, not on Vantix and Vantix16), EEPROM write and read (0x06, 0x07,
// in the FX2 or FX3 layout by type, guarded by the EEPROM guard bytes), the controller byte (0x82), reset and
// re-enumerate (0x7C, FX3), and on the types with an FPGA (Vantix16, Vantix8, the professional models) register write
// and read (0x80, 0x81), FPGA reset (0x7E) and configuration data (0x7F), with the professional models'
// acknowledgements; control requests 0xA0 (RAM and CPU registers, through DownloadFx2Data) and 0xA2 (the boot record
// in the EEPROM). Model commands are added with SetCommandHandler, which also replaces a built-in one.
//
// Locks: the host's I/O lock (UsbDevice) is taken before mDeviceMutex; handlers, hooks and WithState bodies run under
// mDeviceMutex and must not call the device's public operations. Stream callbacks and the stream source run with no
// lock of this class held.
class FakeUsbDevice : public UsbDevice {
public:
    // A device of `type` running its firmware, with the endpoints of its controller family, the firmware image of
    // its type (none for types without one) and the built-in commands. Its RAM is empty: LoadFirmwareIntoRam makes the
    // firmware check pass.
    explicit FakeUsbDevice(DeviceType type);
    FakeUsbDevice(DeviceType type, const std::string* hexLines, U32 hexLineCount);
    ~FakeUsbDevice() override;

    // The endpoints the firmware creates: 0x01, 0x81, 0x82 and (FX2) 0x06, of the given maximum packet size.
    static std::vector<UsbEndpoint> DefaultEndpoints(DeviceType type, U16 maxPacketSize);

    // --- Set-up, before Init -----------------------------------------------------------------------------------
    // The bulk endpoints Init lists; none models a controller without its firmware.
    void SetEndpoints(std::vector<UsbEndpoint> endpoints);
    // Writes every data record of the device's image into RAM, as a controller running that firmware holds it.
    void LoadFirmwareIntoRam();

    // --- The emulated firmware ---------------------------------------------------------------------------------
    void SetCommandHandler(U8 command, FakeCommandHandler handler);
    void RemoveCommandHandler(U8 command);
    void SetControlOutHandler(U8 request, FakeControlOutHandler handler);
    void SetControlInHandler(U8 request, FakeControlInHandler handler);
    // Runs `body` on the device state under its lock.
    template <typename Body>
    decltype(auto) WithState(Body&& body) {
        std::lock_guard lock(mDeviceMutex);
        return std::forward<Body>(body)(mState);
    }
    std::vector<FakeCommand> CommandLog() const;
    std::vector<FakeControlTransfer> ControlLog() const;
    void ClearLogs();
    // Commands nothing handled fail the running test, unless expected (a test that garbles the bus on purpose).
    void ExpectUnknownCommands(bool expected);
    std::vector<std::vector<U8>> UnknownCommands() const;
    // The rolling seed on each side of the bus.
    U32 HostSeed() const { return GetSeedForTesting(); }
    U32 DeviceSeed() const;

    // --- Faults ------------------------------------------------------------------------------------------------
    // The next `count` bulk writes end with `result` instead of the packet size; the device receives nothing.
    void FailBulkWrites(U32 count, int result = -110);
    // The next `count` bulk reads end with `result`; nothing is sent and the reply stays queued.
    void FailBulkReads(U32 count, int result = -110);
    // The next `count` control transfers and RAM writes fail with RecoverableException; the device sees nothing.
    void FailControlTransfers(U32 count);
    // The next `count` draws of random bytes fail.
    void FailRandomDraws(U32 count);
    // The next draws of random bytes return these, in order.
    void ScriptRandomBytes(std::vector<std::array<U8, 4>> draws);
    U32 ReEnumerationWaits() const;

    // --- Streams -----------------------------------------------------------------------------------------------
    // The default source delivers every transfer, each byte the low 8 bits of its offset in the stream.
    void SetStreamSource(FakeStreamSource source);
    void SetStreamFaults(FakeStreamFaults faults);
    // What an OUT stream has sent so far.
    std::vector<U8> StreamOutData() const;
    U32 StreamsStarted() const;

    // --- UsbDevice ---------------------------------------------------------------------------------------------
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

protected:
    int BulkTransferOut(const UsbEndpoint& out, const U8* packet, U32 length) override;
    int BulkTransferIn(const UsbEndpoint& in, U8* buffer, U32 length) override;
    bool DrawRandomBytes(U8* out, U32 count) override;
    void WaitForReEnumeration() override;

private:
    struct StreamRun {
        UsbEndpoint mEndpoint;
        U32 mTransferSize;
        StreamDataFunction mData;
        StreamEventFunction mSpooled;
        StreamEventFunction mStopped;
        FakeStreamSource mSource;
        FakeStreamFaults mFaults;
    };

    void InstallBuiltInCommands();
    // Undoes the host's scrambling as the firmware does; false for a packet that does not descramble.
    bool ReceivePacket(std::vector<U8>& packet, FakeCommand& command);
    void RunCommand(const FakeCommand& command);
    void StreamThread(StreamRun run);
    bool StopRequested();
    void RegisterControlTransfer(FakeControlTransfer transfer);
    void TakeControlFailure();

    // Guards mState, the handlers, the fault counters and the logs; taken after the host's I/O lock, never held
    // while a stream callback or the stream source runs.
    mutable std::mutex mDeviceMutex;
    FakeDeviceState mState;
    std::vector<UsbEndpoint> mConfiguredEndpoints;
    std::map<U8, FakeCommandHandler> mCommandHandlers;
    std::map<U8, FakeControlOutHandler> mControlOutHandlers;
    std::map<U8, FakeControlInHandler> mControlInHandlers;
    bool mUnknownCommandsExpected = false;
    U32 mFailingBulkWrites = 0;
    int mBulkWriteFailure = 0;
    U32 mFailingBulkReads = 0;
    int mBulkReadFailure = 0;
    U32 mFailingControlTransfers = 0;
    U32 mFailingRandomDraws = 0;
    std::deque<std::array<U8, 4>> mScriptedRandomBytes;
    U32 mReEnumerationWaits = 0;
    FakeStreamSource mStreamSource;
    FakeStreamFaults mStreamFaults;
    std::vector<U8> mStreamOutData;
    U32 mStreamsStarted = 0;

    // Guards mStopRequested; a leaf lock, never held while a callback runs.
    std::mutex mStreamMutex;
    std::condition_variable mStreamWake;
    bool mStopRequested = false;

    // Guards mStreamThread (the object, not the thread's work); never held while joining.
    std::mutex mStreamThreadMutex;
    std::thread mStreamThread;
};
