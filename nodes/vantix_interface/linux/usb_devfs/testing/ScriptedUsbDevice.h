#pragma once

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace UsbDevfsTesting {

class ScriptedUsbBackend;

// A control request as the device receives it.
struct ControlRequest {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// Answers a control request into `data` (the caller's wLength bytes): the byte count, or a negated errno.
using ControlHandler = std::function<int(const ControlRequest& request, std::span<unsigned char> data)>;

// Writes the bytes an IN URB delivers: `ordinal` counts the endpoint's submissions from 0.
using InDataFiller = std::function<void(std::span<unsigned char> data, uint64_t ordinal)>;

// Answers an IN URB as it is reaped, like firmware that sends a reply packet: writes into `data` (the URB's buffer)
// and returns how many bytes it sent (the URB completes short when fewer than asked), or a negated errno for a URB
// that fails.
using InDataResponder = std::function<int(std::span<unsigned char> data, uint64_t ordinal)>;

// Receives the bytes of each OUT URB of an endpoint as it is submitted.
using OutDataReceiver = std::function<void(std::span<const unsigned char> data, uint64_t ordinal)>;

// One device of the scripted usbfs, found by the path of its device file: the answers it gives and the faults it
// injects. Each method takes the backend's lock, so a test may script and observe it from any thread. Fillers,
// responders, receivers and the control handler run under that lock: they must not call the device's methods.
//
// Without a script an endpoint completes every URB whole the moment it is submitted, in submission order; faults are
// scripted per endpoint by the URB's ordinal (its submission number on the endpoint, from 0).
class ScriptedUsbDevice {
public:
    ScriptedUsbDevice(ScriptedUsbBackend& backend, std::string bus, std::string file);

    const std::string& Bus() const { return mBus; }
    const std::string& File() const { return mFile; }

    // Identity and standard requests.
    void SetDevnum(uint8_t devnum);
    // The device file's bytes (device descriptor, then each configuration's set), served to GET_DESCRIPTOR requests.
    void SetDescriptors(std::vector<uint8_t> deviceFile);
    void SetStrings(std::map<uint8_t, std::u16string> strings, uint16_t language = 0x0409);
    // Answers every control request that is not a standard GET_DESCRIPTOR the device can serve itself.
    void SetControlHandler(ControlHandler handler);
    void SetDriver(std::string name);
    // The device numbers on this hub's ports; without them the device is no hub (ENOSYS).
    void SetHubPorts(std::vector<uint8_t> devnums);
    // Every open of the device file fails with `error` (0: none) once `opens` more have succeeded.
    void FailOpen(int error, int opens = 0);
    // Opening the device file for writing fails with `error` (0: it may be written), for the next `opens` such opens
    // or for all of them (-1); it still opens read-only. Like the kernel, the device refuses every request on a file
    // opened read-only (EPERM).
    void DenyWriting(int error, int opens = -1);
    void FailClaim(int error);

    // URB scripts.
    void SetInData(uint8_t endpoint, InDataFiller filler);
    // Replaces the endpoint's filler; a URB completed short or with an error status by the script stays so.
    void SetInResponder(uint8_t endpoint, InDataResponder responder);
    void SetOutReceiver(uint8_t endpoint, OutDataReceiver receiver);
    // Keeps the endpoint's URBs pending until released.
    void HoldCompletions(uint8_t endpoint);
    // Completes the oldest `count` pending URBs of the endpoint and returns how many there were.
    int Release(uint8_t endpoint, int count);
    // Releases every pending URB of the endpoint, and ends holding it, after `waits` waits for a completion.
    void ReleaseAfterWaits(uint8_t endpoint, int waits);
    void FailSubmit(uint8_t endpoint, uint64_t ordinal, int error);
    void CompleteWithStatus(uint8_t endpoint, uint64_t ordinal, int status);
    void CompleteShort(uint8_t endpoint, uint64_t ordinal, int length);
    // The endpoint halts: its URBs complete with -EPIPE (a stall) until its halt is cleared.
    void Stall(uint8_t endpoint);
    // The URB completes after the endpoint's next one.
    void SwapWithNext(uint8_t endpoint, uint64_t ordinal);
    // Discarded URBs of the endpoint stay with the kernel until the file is closed.
    void KeepDiscarded(uint8_t endpoint);
    // A held URB of the endpoint completes, as scripted, when it is discarded: just before the discard, which then
    // finds nothing to cancel (EINVAL), or while the discard runs, which succeeds (`beforeTheDiscard` false).
    void CompleteAtDiscard(uint8_t endpoint, bool beforeTheDiscard);
    // The device leaves the bus in the kernel's order: it is detached first, so every request fails with ENODEV, except
    // that a reap still returns the URBs that had completed. The URBs it still holds stay pending through the next
    // `gapReaps` reap requests of a file that find no completion (each answers ENODEV, as do discards), and are then
    // killed: later reaps return them, newest first, with status -ESHUTDOWN (a killed IN URB keeps the bytes of a
    // scripted short completion), and then answer ENODEV.
    void Unplug(int gapReaps = 1);
    // Unplug after this many more completions.
    void UnplugAfterCompletions(int completions, int gapReaps = 1);
    // Unplug inside the `waits`-th wait for a completion from now on.
    void UnplugAfterWaits(int waits, int gapReaps = 1);
    // The next reap request returns `result` without touching its argument.
    void ReturnFromNextReap(int result);

    // Observations.
    uint64_t Submitted(uint8_t endpoint) const;
    // URBs the device still holds: pending, or completed and not reaped.
    int HeldUrbs() const;
    // URBs that were still held when their file was closed.
    int DroppedAtClose() const;
    int Discards() const;
    std::vector<uint8_t> OutData(uint8_t endpoint) const;
    std::vector<unsigned int> ResetEndpoints() const;
    std::vector<unsigned int> ClearedHalts() const;
    std::set<unsigned int> Claimed() const;
    int Configuration() const;
    int AltSetting() const;
    std::vector<ControlRequest> ControlRequests() const;

private:
    friend class ScriptedUsbBackend;

    struct Endpoint {
        bool held = false;
        bool halted = false;
        bool keepDiscarded = false;
        std::optional<bool> completeAtDiscard; // before the discard (true) or while it runs
        int releaseAfterWaits = -1;
        uint64_t submitted = 0;
        std::map<uint64_t, int> failSubmit;
        std::map<uint64_t, int> status;
        std::map<uint64_t, int> shortLength;
        std::set<uint64_t> swapWithNext;
        InDataFiller filler;
        InDataResponder responder;
        OutDataReceiver receiver;
        std::vector<uint8_t> outData;
    };

    std::vector<uint8_t> DescriptorLocked(uint8_t type, uint8_t index) const;

    ScriptedUsbBackend& mBackend;
    const std::string mBus;
    const std::string mFile;
    // Guarded by the backend's lock.
    uint8_t mDevnum = 0;
    std::vector<uint8_t> mDescriptors;
    std::map<uint8_t, std::u16string> mStrings;
    uint16_t mLanguage = 0x0409;
    ControlHandler mControlHandler;
    std::string mDriver;
    std::vector<uint8_t> mHubPorts;
    int mOpenError = 0;
    int mOpensBeforeFailure = 0;
    int mWriteError = 0;
    int mWriteRefusals = -1;
    int mClaimError = 0;
    std::map<uint8_t, Endpoint> mEndpoints;
    int mUnplugAfter = -1;
    int mUnplugAfterWaits = -1;
    int mUnplugGapReaps = 1; // for a scripted unplug
    bool mUnplugged = false;
    std::optional<int> mNextReapResult;
    int mDroppedAtClose = 0;
    int mDiscards = 0;
    std::vector<unsigned int> mResetEndpoints;
    std::vector<unsigned int> mClearedHalts;
    std::set<unsigned int> mClaimed;
    int mConfiguration = -1;
    int mAltSetting = -1;
    std::vector<ControlRequest> mControlRequests;
};

} // namespace UsbDevfsTesting
