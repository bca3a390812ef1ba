/*
 * Keeps one scripted device's settings and reports what was done to it. Most setters only store a
 * value, which the backend consults when it next answers an open, submission, discard, reap, wait
 * or other request; Release and Unplug act at once on the backend's queues. Setters and getters
 * lock the backend's mutex, so script and queues stay consistent with each other, while
 * DescriptorLocked expects it to be held. Getters return copies, which remain usable after the
 * lock is gone.
 */
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbDevice.h"

#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/UsbDescriptorBytes.h"

#include <cstdlib>
#include <mutex>

namespace UsbDevfsTesting {

// Must not lock: AddDevice constructs the device while holding the backend's mutex.
ScriptedUsbDevice::ScriptedUsbDevice(ScriptedUsbBackend& backend, std::string bus, std::string file)
    : mBackend(backend), mBus(std::move(bus)), mFile(std::move(file)) {
    // Base 10 reads a file name such as "010" as 10, not as octal 8. A name without leading digits
    // gives 0, which SetDevnum can replace.
    mDevnum = static_cast<uint8_t>(std::strtoul(mFile.c_str(), nullptr, 10));
}

void ScriptedUsbDevice::SetDevnum(uint8_t devnum) {
    std::lock_guard lock(mBackend.mMutex);
    mDevnum = devnum;
}

// Expects the 18-byte device descriptor followed by the configurations back to back, which is how
// DescriptorLocked walks it.
void ScriptedUsbDevice::SetDescriptors(std::vector<uint8_t> deviceFile) {
    std::lock_guard lock(mBackend.mMutex);
    mDescriptors = std::move(deviceFile);
}

void ScriptedUsbDevice::SetStrings(std::map<uint8_t, std::u16string> strings, uint16_t language) {
    std::lock_guard lock(mBackend.mMutex);
    mStrings = std::move(strings);
    mLanguage = language;
}

void ScriptedUsbDevice::SetControlHandler(ControlHandler handler) {
    std::lock_guard lock(mBackend.mMutex);
    mControlHandler = std::move(handler);
}

void ScriptedUsbDevice::SetDriver(std::string name) {
    std::lock_guard lock(mBackend.mMutex);
    mDriver = std::move(name);
}

void ScriptedUsbDevice::SetHubPorts(std::vector<uint8_t> devnums) {
    std::lock_guard lock(mBackend.mMutex);
    mHubPorts = std::move(devnums);
}

// `opens` counts the opens let through before the failures start; an error of 0 turns the fault
// off.
void ScriptedUsbDevice::FailOpen(int error, int opens) {
    std::lock_guard lock(mBackend.mMutex);
    mOpenError = error;
    mOpensBeforeFailure = opens;
}

// Here `opens` counts the refusals themselves, and a negative number refuses every writable open.
void ScriptedUsbDevice::DenyWriting(int error, int opens) {
    std::lock_guard lock(mBackend.mMutex);
    mWriteError = error;
    mWriteRefusals = opens;
}

void ScriptedUsbDevice::FailClaim(int error) {
    std::lock_guard lock(mBackend.mMutex);
    mClaimError = error;
}

void ScriptedUsbDevice::SetInData(uint8_t endpoint, InDataFiller filler) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].filler = std::move(filler);
}

// Takes precedence over a filler on the same endpoint for URBs that complete without an error.
void ScriptedUsbDevice::SetInResponder(uint8_t endpoint, InDataResponder responder) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].responder = std::move(responder);
}

// The receiver runs during the submission, not at the reap, and is skipped while the endpoint is
// halted.
void ScriptedUsbDevice::SetOutReceiver(uint8_t endpoint, OutDataReceiver receiver) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].receiver = std::move(receiver);
}

// Affects submissions from now on; URBs already completed can still be reaped.
void ScriptedUsbDevice::HoldCompletions(uint8_t endpoint) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].held = true;
}

int ScriptedUsbDevice::Release(uint8_t endpoint, int count) {
    std::lock_guard lock(mBackend.mMutex);
    return mBackend.ReleaseLocked(*this, endpoint, count);
}

void ScriptedUsbDevice::ReleaseAfterWaits(uint8_t endpoint, int waits) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].releaseAfterWaits = waits;
}

// Takes a positive errno, which the submission fails with; CompleteWithStatus stores its status in
// the URB unchanged, so an error there must be negative.
void ScriptedUsbDevice::FailSubmit(uint8_t endpoint, uint64_t ordinal, int error) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].failSubmit[ordinal] = error;
}

void ScriptedUsbDevice::CompleteWithStatus(uint8_t endpoint, uint64_t ordinal, int status) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].status[ordinal] = status;
}

// A length beyond the URB's buffer is cut to the buffer.
void ScriptedUsbDevice::CompleteShort(uint8_t endpoint, uint64_t ordinal, int length) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].shortLength[ordinal] = length;
}

// Submissions are still accepted, but complete with -EPIPE until USBDEVFS_CLEAR_HALT.
void ScriptedUsbDevice::Stall(uint8_t endpoint) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].halted = true;
}

void ScriptedUsbDevice::SwapWithNext(uint8_t endpoint, uint64_t ordinal) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].swapWithNext.insert(ordinal);
}

void ScriptedUsbDevice::KeepDiscarded(uint8_t endpoint) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].keepDiscarded = true;
}

// True makes the discard fail with EINVAL, false lets it succeed; the URB completes with its
// scripted result in both cases.
void ScriptedUsbDevice::CompleteAtDiscard(uint8_t endpoint, bool beforeTheDiscard) {
    std::lock_guard lock(mBackend.mMutex);
    mEndpoints[endpoint].completeAtDiscard = beforeTheDiscard;
}

// Shares mUnplugGapReaps with UnplugAfterWaits, so the later of the two calls sets the gap for
// both.
void ScriptedUsbDevice::UnplugAfterCompletions(int completions, int gapReaps) {
    std::lock_guard lock(mBackend.mMutex);
    mUnplugAfter = completions;
    mUnplugGapReaps = gapReaps;
}

void ScriptedUsbDevice::UnplugAfterWaits(int waits, int gapReaps) {
    std::lock_guard lock(mBackend.mMutex);
    mUnplugAfterWaits = waits;
    mUnplugGapReaps = gapReaps;
}

void ScriptedUsbDevice::Unplug(int gapReaps) {
    std::lock_guard lock(mBackend.mMutex);
    mBackend.UnplugLocked(*this, gapReaps);
}

void ScriptedUsbDevice::ReturnFromNextReap(int result) {
    std::lock_guard lock(mBackend.mMutex);
    mNextReapResult = result;
}

uint64_t ScriptedUsbDevice::Submitted(uint8_t endpoint) const {
    std::lock_guard lock(mBackend.mMutex);
    // Uses find rather than operator[], so that asking about an unused endpoint does not create an
    // entry.
    const auto found = mEndpoints.find(endpoint);
    return found != mEndpoints.end() ? found->second.submitted : 0;
}

int ScriptedUsbDevice::HeldUrbs() const {
    std::lock_guard lock(mBackend.mMutex);
    size_t held = 0;
    for (const auto& [fd, file] : mBackend.mFiles) {
        if (file.device == this) {
            // Completed URBs count until they are reaped, because the caller may not free them
            // before that.
            held += file.pending.size() + file.swapped.size() + file.completed.size();
        }
    }
    return static_cast<int>(held);
}

int ScriptedUsbDevice::DroppedAtClose() const {
    std::lock_guard lock(mBackend.mMutex);
    return mDroppedAtClose;
}

int ScriptedUsbDevice::Discards() const {
    std::lock_guard lock(mBackend.mMutex);
    return mDiscards;
}

std::vector<uint8_t> ScriptedUsbDevice::OutData(uint8_t endpoint) const {
    std::lock_guard lock(mBackend.mMutex);
    const auto found = mEndpoints.find(endpoint);
    return found != mEndpoints.end() ? found->second.outData : std::vector<uint8_t>{};
}

std::vector<unsigned int> ScriptedUsbDevice::ResetEndpoints() const {
    std::lock_guard lock(mBackend.mMutex);
    return mResetEndpoints;
}

std::vector<unsigned int> ScriptedUsbDevice::ClearedHalts() const {
    std::lock_guard lock(mBackend.mMutex);
    return mClearedHalts;
}

std::set<unsigned int> ScriptedUsbDevice::Claimed() const {
    std::lock_guard lock(mBackend.mMutex);
    return mClaimed;
}

int ScriptedUsbDevice::Configuration() const {
    std::lock_guard lock(mBackend.mMutex);
    return mConfiguration;
}

int ScriptedUsbDevice::AltSetting() const {
    std::lock_guard lock(mBackend.mMutex);
    return mAltSetting;
}

std::vector<ControlRequest> ScriptedUsbDevice::ControlRequests() const {
    std::lock_guard lock(mBackend.mMutex);
    return mControlRequests;
}

std::vector<uint8_t> ScriptedUsbDevice::DescriptorLocked(uint8_t type, uint8_t index) const {
    if (type == 3) {
        // String index 0 is the list of languages: length 4, type 3, then the one language, low
        // byte first, so 0x0409 is sent as 09 04.
        if (index == 0) {
            if (mStrings.empty()) {
                return {};
            }
            return {4, 3, static_cast<uint8_t>(mLanguage & 0xFF), static_cast<uint8_t>(mLanguage >> 8)};
        }
        const auto found = mStrings.find(index);
        return found != mStrings.end() ? StringDescriptorBytes(found->second) : std::vector<uint8_t>{};
    }
    if (mDescriptors.size() < 18) {
        return {};
    }
    if (type == 1) {
        return {mDescriptors.begin(), mDescriptors.begin() + 18};
    }
    if (type != 2) {
        return {};
    }
    size_t offset = 18;
    // Needs 4 bytes at the offset because the total length sits in bytes 2 and 3. Configurations
    // are matched by position from 0, not by the value they carry.
    for (int configuration = 0; offset + 4 <= mDescriptors.size(); ++configuration) {
        const size_t total = mDescriptors[offset + 2] | (mDescriptors[offset + 3] << 8);
        // A total of 0 would leave the offset in place and loop forever; one that reaches past the
        // data ends the search with no descriptor.
        if (total == 0 || offset + total > mDescriptors.size()) {
            return {};
        }
        // With configurations of 32 and 41 bytes, index 1 starts at 18 + 32 = 50 and ends before
        // 91.
        if (configuration == index) {
            return {mDescriptors.begin() + static_cast<long>(offset),
                    mDescriptors.begin() + static_cast<long>(offset + total)};
        }
        offset += total;
    }
    return {};
}

} // namespace UsbDevfsTesting
