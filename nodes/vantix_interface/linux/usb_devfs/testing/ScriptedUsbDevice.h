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

// One device of the scripted usbfs, found by the path of its device file: the answers it gives and the faults it
// injects. Each method takes the backend's lock, so a test may script and observe it from any thread.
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
    void FailOpen(int error);
    void FailClaim(int error);

    // URB scripts.
    void SetInData(uint8_t endpoint, InDataFiller filler);
    // Keeps the endpoint's URBs pending until released.
    void HoldCompletions(uint8_t endpoint);
    // Completes the oldest `count` pending URBs of the endpoint and returns how many there were.
    int Release(uint8_t endpoint, int count);
    // Releases every pending URB of the endpoint, and ends holding it, after `waits` waits for a completion.
    void ReleaseAfterWaits(uint8_t endpoint, int waits);
    void FailSubmit(uint8_t endpoint, uint64_t ordinal, int error);
    void CompleteWithStatus(uint8_t endpoint, uint64_t ordinal, int status);
    void CompleteShort(uint8_t endpoint, uint64_t ordinal, int length);
    // The URB completes after the endpoint's next one.
    void SwapWithNext(uint8_t endpoint, uint64_t ordinal);
    // Discarded URBs of the endpoint stay with the kernel until the file is closed.
    void KeepDiscarded(uint8_t endpoint);
    // The device leaves after this many more completions: pending URBs are killed, later requests fail with ENODEV.
    void UnplugAfterCompletions(int completions);
    void Unplug();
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
        bool keepDiscarded = false;
        int releaseAfterWaits = -1;
        uint64_t submitted = 0;
        std::map<uint64_t, int> failSubmit;
        std::map<uint64_t, int> status;
        std::map<uint64_t, int> shortLength;
        std::set<uint64_t> swapWithNext;
        InDataFiller filler;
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
    int mClaimError = 0;
    std::map<uint8_t, Endpoint> mEndpoints;
    int mUnplugAfter = -1;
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
