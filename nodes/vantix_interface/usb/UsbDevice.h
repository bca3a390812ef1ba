#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/common/VantixExceptionType.h"
#include "vantix_interface/settings/DeviceType.h"
#include "vantix_interface/usb/UsbEndpoint.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The one object through which a device model talks to its instrument. The platform transport (and the emulated test
// device) implements the transfers; this class owns what is the same everywhere: the firmware image of the device
// type, the bulk endpoints, the speed class, whether the right firmware runs, the stream callbacks and the command
// scrambler's state, and on top of the transfers the scrambled command exchange, the firmware check and the firmware
// download.
//
// Write, Read and ReseedDevice scramble here, under one I/O lock held across each transfer and its seed update, so
// that host and device step the seed in the order in which the packets cross the bus. A command or reply that fails
// leaves the seed where it was: nothing crossed the bus. A reseed takes its new seed before the packet goes out and
// keeps it when the transfer fails. Transfer failures throw RecoverableException; so does every answer of the device
// that does not check out. Calls that break the limits the callers keep are programming errors.
class UsbDevice {
public:
    using ProgressFunction = std::function<void(bool done, double fraction)>;
    // A filled stream buffer (the receiver owns it and releases it with free()) with code 0, or, once when a stream
    // ends by an error, a null buffer, size 0 and the error code.
    using StreamDataFunction = std::function<void(U8* buffer, U32 size, VantixExceptionType code)>;
    using StreamEventFunction = std::function<void()>;

    // `hexLines` are the firmware records of the device type; they are not owned and must live as long as the device.
    UsbDevice(const std::string* hexLines, U32 hexLineCount, DeviceType deviceType);
    virtual ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Lists the bulk endpoints and checks the running firmware: sets the firmware-ready flag when it is right, and
    // otherwise downloads it (the controller then re-enumerates as a new device). Implementations list the endpoints
    // and finish with InitWithEndpoints.
    virtual void Init(const ProgressFunction& progress) = 0;

    // Hands the device a fresh random seed in a reseed packet on the OUT endpoint; the host takes the new seed first.
    // RecoverableException "Random not seeded" when six draws from the random source fail.
    virtual void ReseedDevice(const UsbEndpoint& out);
    // One scrambled command or data packet to the OUT endpoint. `firmwareDownload` is set only for FPGA configuration
    // data; `what` names the command for messages and may be null.
    virtual void Write(const UsbEndpoint& out, const U8* data, U32 length, bool firmwareDownload, const char* what);
    // Exactly `length` bytes from the IN endpoint, descrambled in place.
    virtual void Read(const UsbEndpoint& in, U8* buffer, U32 length, const char* what);

    // Holds the command channel across one command and its reply. A command and its reply are two transfers, and
    // several threads command one device (the stream thread sends start and stop, the caller sets the LED or reads a
    // register), so every exchange on the command endpoints runs under this lock. Not reentrant.
    [[nodiscard]] std::unique_lock<std::mutex> LockCommandChannel() const {
        return std::unique_lock<std::mutex>(mCommandMutex);
    }

    // Starts the one stream of the device on an endpoint: an IN stream hands every filled transfer to `data` with code
    // 0 and calls `spooled` once its transfers are queued; an OUT stream asks `data` to fill each transfer. `stopped`
    // runs when the stream ends. A second stream while one runs is a programming error. Stream data are not scrambled.
    virtual void StartStream(const UsbEndpoint& endpoint,
                             U32 transferSize,
                             StreamDataFunction data,
                             StreamEventFunction spooled,
                             StreamEventFunction stopped) = 0;
    // Asks the running stream to end; does not wait. Returns true.
    virtual bool StopStream() = 0;
    // Waits until the stream threads have ended. Must not be called from a stream callback.
    virtual void JoinStreamThreads() = 0;

    // Vendor control transfers: host to device (request type 0x40) with `data` as the data stage, and device to host
    // (0xC0) returning `length` bytes. A transfer of another length fails.
    virtual void ControlRequestOut(const std::vector<U8>& data, U8 request, U8 value, U8 index) = 0;
    virtual std::vector<U8> ControlRequestIn(U16 length, U8 request, U8 value, U8 index) = 0;
    // Writes into the controller's memory with the boot loader's vendor request 0xA0: the address's low 16 bits in the
    // value field, its high 16 bits in the index field. On an FX3 a zero-length request starts the program there.
    virtual void DownloadFx2Data(U32 address, const U8* data, U32 length) = 0;

    // Fills `count` bytes from the device layer's cryptographic random source; false when the source failed.
    bool DrawRandom(U8* out, U32 count) { return DrawRandomBytes(out, count); }

    // True for the FX3 models (VantixPro8, VantixPro16, UnprogrammedFx3); every FX2/FX3 distinction uses it.
    static bool IsFx3Device(DeviceType type) { return IsFx3DeviceType(type); }
    bool IsFx3Device() const { return IsFx3DeviceType(mDeviceType); }

    std::vector<UsbEndpoint> GetEndpoints() const { return mEndpoints; }
    // 0 full speed, 1 high speed, 2 SuperSpeed; found by the firmware check.
    U32 GetUsbSpeed() const { return mUsbSpeed; }
    bool IsFirmwareReady() const { return mFirmwareReady; }
    DeviceType GetDeviceType() const { return mDeviceType; }
    bool IsStreamInProgress() const { return mStreamInProgress.load(); }
    // The largest transfer the transport takes on a bulk pipe; 0 when it sets no limit of its own (the models then
    // apply theirs).
    virtual U32 GetMaxTransferSize() const { return 0; }
    // Whether the device still answers on the bus; a transport without such a probe says yes. Throws nothing.
    virtual bool IsDeviceStillConnected() { return true; }
    // Set by every StartStream and left set when the stream ends; the devices manager's false-disconnect test reads
    // and clears it.
    bool WasStreamStarted() const { return mStreamStarted.load(); }
    void ClearStreamStarted() { mStreamStarted.store(false); }

    // The CRC-8 the running firmware computes over its RAM from `start` to `end` inclusive (command 0x85). Vantix and
    // Vantix16 firmware has no such command: asking them is a programming error.
    U8 GetDeviceCrc(U16 start, U16 end);
    // True when the controller runs the firmware of this device's image; sets the speed class. Runs the
    // responsiveness test, whose failures throw RecoverableException.
    bool IsFirmwareDownloaded(const ProgressFunction& progress);
    // Compares the firmware image record by record with the controller's RAM. On a mismatch it leaves the controller
    // running (CPU reset and release) and returns false.
    bool IsDeviceFirmwareCorrect(const ProgressFunction& progress);
    // Loads the image into the controller's RAM and starts it, then waits while the controller re-enumerates.
    void DownloadFirmware();
    // Replaces the image (for a blank board that is given a model's firmware) and downloads it.
    void DownloadFirmwareLines(const std::string* lines, U32 count);

protected:
    // One bulk transfer on the wire, with no scrambling. Returns the number of bytes moved or a negative error code;
    // may throw RecoverableException itself. Called with the I/O lock held.
    virtual int BulkTransferOut(const UsbEndpoint& out, const U8* packet, U32 length) = 0;
    virtual int BulkTransferIn(const UsbEndpoint& in, U8* buffer, U32 length) = 0;
    // What the bulk transfer under way serves, for a transport that words its transfer failures itself: the data
    // length and `what` of Write or Read (null when none was given), or a reseed packet. Set under the I/O lock by
    // Write, Read and ReseedDevice; read it only inside BulkTransferOut and BulkTransferIn.
    struct BulkTransferPurpose {
        const char* mWhat = nullptr;
        U32 mDataLength = 0;
        bool mReseed = false;
    };
    const BulkTransferPurpose& CurrentBulkTransferPurpose() const { return mBulkTransferPurpose; }

    // Fills `count` bytes from a cryptographic random source; false when the source failed.
    virtual bool DrawRandomBytes(U8* out, U32 count);
    // The pause after a firmware download while the controller disconnects and comes back with the new firmware.
    virtual void WaitForReEnumeration();

    // The end of every Init: stores the endpoints (in descriptor order), checks the firmware and sets the ready flag,
    // or logs `downloadingMessage` and downloads the firmware.
    void InitWithEndpoints(std::vector<UsbEndpoint> endpoints,
                           const ProgressFunction& progress,
                           std::string_view downloadingMessage);
    // The start of every StartStream: refuses a second stream and stores the request. An implementation then waits
    // for the previous stream thread, sets mStreamInProgress and starts the thread, which calls its own copies of the
    // functions (the next StartStream replaces these), clears mStreamInProgress when the stream has ended and only
    // then reports a non-zero end code.
    void AcceptStreamRequest(const UsbEndpoint& endpoint,
                             U32 transferSize,
                             StreamDataFunction data,
                             StreamEventFunction spooled,
                             StreamEventFunction stopped);
    // The rolling seed as the host holds it, for the emulated device's checks.
    U32 GetSeedForTesting() const;

    std::vector<UsbEndpoint> mEndpoints;
    U32 mUsbSpeed = 0;
    bool mFirmwareReady = false;
    const std::string* mHexLines;
    U32 mHexLineCount;
    std::atomic<bool> mStreamInProgress{false};
    StreamDataFunction mStreamDataCallback;
    StreamEventFunction mSpooledCallback;
    StreamEventFunction mStreamStoppedCallback;
    U32 mStreamTransferSize = 0;
    UsbEndpoint mStreamEndpoint;
    const DeviceType mDeviceType;
    std::atomic<bool> mStreamStarted{false};

private:
    // Guards the command channel across a command and its reply; taken before mIoMutex.
    mutable std::mutex mCommandMutex;
    // Guards mSeed and orders Write, Read and ReseedDevice on the bus; taken before any lock of the transport.
    mutable std::mutex mIoMutex;
    BulkTransferPurpose mBulkTransferPurpose; // guarded by mIoMutex
    const U32 mReseedKey;
    U32 mSeed;
};
