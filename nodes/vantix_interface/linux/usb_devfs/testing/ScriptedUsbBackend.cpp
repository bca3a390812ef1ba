/*
 * Answers usbfs requests from per-device scripts and per-file URB queues. SubmitLocked settles a
 * URB's status and length from the script and puts it in pending, swapped or completed; ReapLocked
 * takes from the front of completed and only then writes to the caller's URB. Discards, releases
 * and unplugging move waiting URBs on to completed. One mutex covers the files, scripts and
 * counters: methods ending in Locked need it held already. The script's callbacks run under it
 * too, so they must not call methods that lock it again.
 */
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace UsbDevfsTesting {

namespace {

// A buffer of 16384 bytes passes SubmitLocked; one of 16385 is refused with EINVAL.
constexpr int kMaxUrbLength = 16384;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Fails the way a system call does, so that callers can read errno after the -1.
int Failure(int error) {
    errno = error;
    return -1;
}

// Reads a URB as the kernel does when it lets go of one, so that a URB freed while held shows under AddressSanitizer.
void Touch(const usbdevfs_urb* urb) {
    // volatile keeps the compiler from dropping a read whose result nobody uses.
    volatile int length = urb->buffer_length;
    static_cast<void>(length);
}

} // namespace

ScriptedUsbBackend::ScriptedUsbBackend() : mPrevious(UsbDevfsBackend::Replace(this)) {}

// Puts back the backend that was installed before this one, so nested backends must be destroyed
// in reverse order of construction.
ScriptedUsbBackend::~ScriptedUsbBackend() {
    UsbDevfsBackend::Replace(mPrevious);
}

// The reference stays valid while further devices are added: the vector moves its pointers, not
// the devices.
ScriptedUsbDevice& ScriptedUsbBackend::AddDevice(const std::string& bus, const std::string& file) {
    std::lock_guard lock(mMutex);
    mDevices.push_back(std::make_unique<ScriptedUsbDevice>(*this, bus, file));
    return *mDevices.back();
}

// Replaces a countdown still running; 0 cancels it, as Allocate counts down only from positive
// values.
void ScriptedUsbBackend::FailAllocation(int nth) {
    std::lock_guard lock(mMutex);
    mAllocationCountdown = nth;
}

void ScriptedUsbBackend::FailAllAllocations(bool fail) {
    std::lock_guard lock(mMutex);
    mFailAllAllocations = fail;
}

int ScriptedUsbBackend::Allocations() const {
    std::lock_guard lock(mMutex);
    return mAllocations;
}

// URBs already submitted keep the charge stored in their Completion, so changing the overhead in
// between does not unbalance mUrbMemory.
void ScriptedUsbBackend::SetUrbMemoryLimit(size_t bytes, size_t overheadPerUrb) {
    std::lock_guard lock(mMutex);
    mUrbMemoryLimit = bytes;
    mUrbOverhead = overheadPerUrb;
}

size_t ScriptedUsbBackend::UrbMemory() const {
    std::lock_guard lock(mMutex);
    return mUrbMemory;
}

void* ScriptedUsbBackend::Allocate(std::size_t size) {
    {
        std::lock_guard lock(mMutex);
        // Counted ahead of both faults, so that failed requests show in Allocations() as well.
        ++mAllocations;
        if (mFailAllAllocations) {
            return nullptr;
        }
        // With a countdown of 3, two allocations succeed, the third takes it to 0 and fails, and
        // later ones succeed again.
        if (mAllocationCountdown > 0 && --mAllocationCountdown == 0) {
            return nullptr;
        }
    }
    return std::malloc(size);
}

int ScriptedUsbBackend::Open(const char* path, int flags) {
    std::lock_guard lock(mMutex);
    ScriptedUsbDevice* device = nullptr;
    for (const auto& candidate : mDevices) {
        // The leading slash makes the bus match as a whole path component: "/001/002" does not
        // match a path ending in "/1001/002". The loop runs on to the end, so of two devices with
        // the same names the one added last is used.
        if (EndsWith(path, "/" + candidate->mBus + "/" + candidate->mFile)) {
            device = candidate.get();
        }
    }
    // The mask strips flags such as O_CLOEXEC, which would otherwise make a read-only open compare
    // unequal.
    const bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
    if (device != nullptr) {
        if (device->mUnplugged) {
            return Failure(ENODEV);
        }
        // With mOpensBeforeFailure at 2, two opens get past this test and the third fails, as do
        // those after it.
        if (device->mOpenError != 0 && device->mOpensBeforeFailure-- <= 0) {
            return Failure(device->mOpenError);
        }
        // A positive mWriteRefusals is used up one refusal at a time, a negative one refuses for
        // good, and 0 refuses nothing. Read-only opens are not affected.
        if (!readOnly && device->mWriteError != 0 && device->mWriteRefusals != 0) {
            if (device->mWriteRefusals > 0) {
                --device->mWriteRefusals;
            }
            return Failure(device->mWriteError);
        }
    }
    int fd = ::open(path, flags);
    if (fd < 0 && device != nullptr) {
        // A real descriptor is needed even without a file in the tree: its number is the key in
        // mFiles and Close passes it to ::close.
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (fd >= 0 && device != nullptr) {
        // readOnly comes from the caller's flags, not from the read-write fallback, so Ioctl still
        // refuses requests on a file opened read-only.
        mFiles[fd] = OpenFile{device, readOnly, {}, {}, {}};
    }
    return fd;
}

int ScriptedUsbBackend::Close(int fd) {
    {
        std::lock_guard lock(mMutex);
        const auto found = mFiles.find(fd);
        if (found != mFiles.end()) {
            OpenFile& file = found->second;
            // URBs in any of the three queues are still held by the file, completed ones included,
            // until they are reaped.
            for (const auto* queue : {&file.pending, &file.swapped, &file.completed}) {
                for (const Completion& completion : *queue) {
                    Touch(completion.urb);
                    UnchargeLocked(completion);
                    ++file.device->mDroppedAtClose;
                }
            }
            // Erased before ::close: once closed, the number can go to a concurrent Open, whose
            // new entry a later erase would remove.
            mFiles.erase(found);
        }
    }
    return ::close(fd);
}

// Null for a descriptor that belongs to no scripted device. The pointer stays valid while other
// files open and close, but not past the Close of this one.
ScriptedUsbBackend::OpenFile* ScriptedUsbBackend::FileLocked(int fd) {
    const auto found = mFiles.find(fd);
    return found != mFiles.end() ? &found->second : nullptr;
}

int ScriptedUsbBackend::Ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard lock(mMutex);
    OpenFile* file = FileLocked(fd);
    if (file == nullptr) {
        return Failure(ENOTTY);
    }
    ScriptedUsbDevice& device = *file->device;
    if (file->readOnly) {
        return Failure(EPERM); // the kernel answers no request on a file it may not write
    }
    // These requests come before the common unplugged test because each handles that state itself;
    // reaping above all must still hand back URBs after the device has gone.
    switch (request) {
        case USBDEVFS_SUBMITURB:
            return SubmitLocked(*file, static_cast<usbdevfs_urb*>(argument));
        case USBDEVFS_REAPURBNDELAY:
            return ReapLocked(*file, argument);
        case USBDEVFS_DISCARDURB:
            return DiscardLocked(*file, static_cast<usbdevfs_urb*>(argument));
        case USBDEVFS_CONTROL:
            return ControlLocked(device, static_cast<usbdevfs_ctrltransfer*>(argument));
        case USBDEVFS_IOCTL:
            return DeviceIoctlLocked(device, static_cast<usbdevfs_ioctl*>(argument));
        default:
            break;
    }
    if (device.mUnplugged) {
        return Failure(ENODEV);
    }
    switch (request) {
        case USBDEVFS_CONNECTINFO: {
            auto* info = static_cast<usbdevfs_connectinfo*>(argument);
            info->devnum = device.mDevnum;
            info->slow = 0;
            return 0;
        }
        case USBDEVFS_SETCONFIGURATION:
            device.mConfiguration = static_cast<int>(*static_cast<unsigned int*>(argument));
            return 0;
        case USBDEVFS_CLAIMINTERFACE:
            if (device.mClaimError != 0) {
                return Failure(device.mClaimError);
            }
            device.mClaimed.insert(*static_cast<unsigned int*>(argument));
            return 0;
        case USBDEVFS_RELEASEINTERFACE:
            // Only a claimed interface can be released; releasing it a second time gives EINVAL.
            return device.mClaimed.erase(*static_cast<unsigned int*>(argument)) == 1 ? 0 : Failure(EINVAL);
        case USBDEVFS_SETINTERFACE: {
            const auto* setting = static_cast<usbdevfs_setinterface*>(argument);
            // An alternate setting can be chosen only on an interface claimed before.
            if (device.mClaimed.count(setting->interface) == 0) {
                return Failure(EINVAL);
            }
            device.mAltSetting = static_cast<int>(setting->altsetting);
            return 0;
        }
        case USBDEVFS_RESETEP:
            // Only recorded: a halted endpoint stays halted until USBDEVFS_CLEAR_HALT.
            device.mResetEndpoints.push_back(*static_cast<unsigned int*>(argument));
            return 0;
        case USBDEVFS_CLEAR_HALT: {
            const unsigned int endpoint = *static_cast<unsigned int*>(argument);
            device.mClearedHalts.push_back(endpoint);
            // URBs submitted from now on complete normally again; those already queued with -EPIPE
            // keep it.
            device.mEndpoints[static_cast<uint8_t>(endpoint)].halted = false;
            return 0;
        }
        case USBDEVFS_RESET:
            return 0;
        case USBDEVFS_GETDRIVER: {
            if (device.mDriver.empty()) {
                return Failure(ENODATA);
            }
            auto* driver = static_cast<usbdevfs_getdriver*>(argument);
            std::snprintf(driver->driver, sizeof(driver->driver), "%s", device.mDriver.c_str());
            return 0;
        }
        default:
            return Failure(ENOTTY);
    }
}

int ScriptedUsbBackend::SubmitLocked(OpenFile& file, usbdevfs_urb* urb) {
    ScriptedUsbDevice& device = *file.device;
    if (device.mUnplugged) {
        return Failure(ENODEV);
    }
    if (urb->buffer_length < 0 || urb->buffer_length > kMaxUrbLength || urb->buffer == nullptr) {
        return Failure(EINVAL);
    }
    ScriptedUsbDevice::Endpoint& endpoint = device.mEndpoints[urb->endpoint];
    // The ordinal is used up even if the submission fails below, so scripts count attempts: when
    // ordinal 2 is refused, its retry is ordinal 3.
    const uint64_t ordinal = endpoint.submitted++;
    if (const auto error = endpoint.failSubmit.find(ordinal); error != endpoint.failSubmit.end()) {
        return Failure(error->second);
    }
    const size_t charge = static_cast<size_t>(urb->buffer_length) + mUrbOverhead;
    // Tested before charging, so a refused URB leaves nothing behind. With a limit of 40000 and an
    // overhead of 100, buffers of 16384 are charged 16484 each: two make 32968 and fit, a third
    // would make 49452 and gets ENOMEM.
    if (mUrbMemoryLimit != 0 && mUrbMemory + charge > mUrbMemoryLimit) {
        return Failure(ENOMEM);
    }
    mUrbMemory += charge;
    if ((urb->endpoint & 0x80) == 0 && !endpoint.halted) {
        // The kernel takes OUT data when the URB is submitted; a halted endpoint takes none.
        const auto* bytes = static_cast<const uint8_t*>(urb->buffer);
        endpoint.outData.insert(endpoint.outData.end(), bytes, bytes + urb->buffer_length);
        if (endpoint.receiver) {
            endpoint.receiver(std::span(bytes, static_cast<size_t>(urb->buffer_length)), ordinal);
        }
    }
    // Starts as a full-length success, which the script's entries below then override in turn.
    Completion completion{urb, 0, urb->buffer_length, ordinal, mSubmissions++, charge};
    if (const auto status = endpoint.status.find(ordinal); status != endpoint.status.end()) {
        completion.status = status->second;
        completion.actualLength = 0;
    }
    // A halt outranks a status scripted for this ordinal.
    if (endpoint.halted) {
        completion.status = -EPIPE;
        completion.actualLength = 0;
    }
    // Applied last, so that it also gives a failing URB a length: a scripted error with a short
    // length of 64 completes with that error and 64 bytes.
    if (const auto length = endpoint.shortLength.find(ordinal); length != endpoint.shortLength.end()) {
        completion.actualLength = std::min(length->second, urb->buffer_length);
    }
    // Tested before the swap, so swapWithNext has no effect on a held endpoint.
    if (endpoint.held) {
        file.pending.push_back(completion);
        return 0;
    }
    // With ordinal 3 marked, 3 is accepted and waits here; 4 completes first and 3 right after it.
    if (endpoint.swapWithNext.count(ordinal) != 0) {
        file.swapped.push_back(completion);
        return 0;
    }
    CompleteLocked(file, completion);
    // A URB held back to complete after this one does so now.
    for (auto waiting = file.swapped.begin(); waiting != file.swapped.end();) {
        if (waiting->urb->endpoint == urb->endpoint && waiting->ordinal < ordinal && !device.mUnplugged) {
            const Completion late = *waiting;
            waiting = file.swapped.erase(waiting);
            CompleteLocked(file, late);
        } else {
            ++waiting;
        }
    }
    return 0;
}

// Queues the URB before counting it towards mUnplugAfter, so the completion that triggers the
// unplugging keeps its own status. Cancelled and killed URBs are appended to completed directly
// and do not count.
void ScriptedUsbBackend::CompleteLocked(OpenFile& file, const Completion& completion) {
    file.completed.push_back(completion);
    ScriptedUsbDevice& device = *file.device;
    if (device.mUnplugAfter > 0 && --device.mUnplugAfter == 0) {
        UnplugLocked(device, device.mUnplugGapReaps);
    }
    if (mWaiters > 0) {
        mCompleted.notify_all();
    }
}

void ScriptedUsbBackend::UnplugLocked(ScriptedUsbDevice& device, int gapReaps) {
    device.mUnplugged = true;
    for (auto& [fd, file] : mFiles) {
        if (file.device != &device) {
            continue;
        }
        file.gapReaps = gapReaps;
        // A positive gapReaps leaves the killing to ReapLocked, so that for a while the device is
        // gone but its URBs are not yet handed back.
        if (gapReaps <= 0) {
            KillPendingLocked(file);
        }
    }
    mCompleted.notify_all();
}

void ScriptedUsbBackend::KillPendingLocked(OpenFile& file) {
    std::vector<Completion> killed(file.pending.begin(), file.pending.end());
    killed.insert(killed.end(), file.swapped.begin(), file.swapped.end());
    file.pending.clear();
    file.swapped.clear();
    // Newest first: sequences 4, 7 and 9 are appended as 9, 7, 4, behind whatever had completed
    // already. The sequence runs across the backend and so orders URBs of different endpoints,
    // which the ordinals cannot.
    std::sort(killed.begin(), killed.end(),
              [](const Completion& a, const Completion& b) { return a.sequence > b.sequence; });
    const ScriptedUsbDevice& device = *file.device;
    for (Completion completion : killed) {
        completion.status = -ESHUTDOWN;
        const auto endpoint = device.mEndpoints.find(completion.urb->endpoint);
        // An IN URB with a scripted short length keeps it, as if that much had arrived before the
        // device went; the others report 0 bytes.
        const bool partial = (completion.urb->endpoint & 0x80) != 0 && endpoint != device.mEndpoints.end() &&
                             endpoint->second.shortLength.count(completion.ordinal) != 0;
        completion.actualLength = partial ? completion.actualLength : 0;
        file.completed.push_back(completion);
    }
}

void ScriptedUsbBackend::UnchargeLocked(const Completion& completion) {
    mUrbMemory -= completion.charge;
}

int ScriptedUsbBackend::ReapLocked(OpenFile& file, void* argument) {
    ScriptedUsbDevice& device = *file.device;
    // Works once and comes before the queues: neither errno nor the caller's pointer is set, and
    // no URB is taken.
    if (device.mNextReapResult) {
        const int result = *device.mNextReapResult;
        device.mNextReapResult.reset();
        return result;
    }
    if (file.completed.empty()) {
        if (!device.mUnplugged) {
            return Failure(EAGAIN);
        }
        // Detached, the URBs not yet killed: this reap finds nothing, later ones find them killed.
        if (!file.pending.empty() || !file.swapped.empty()) {
            // With gapReaps at 2, the first reap finds nothing, the second kills the URBs but
            // still returns ENODEV, and the third gets the first killed URB.
            if (--file.gapReaps <= 0) {
                KillPendingLocked(file);
            }
        }
        return Failure(ENODEV);
    }
    const Completion completion = file.completed.front();
    file.completed.pop_front();
    UnchargeLocked(completion);
    usbdevfs_urb* urb = completion.urb;
    urb->status = completion.status;
    urb->actual_length = completion.actualLength;
    const ScriptedUsbDevice::Endpoint& endpoint = device.mEndpoints[urb->endpoint];
    // The responder answers only URBs that completed without an error. A failed one that carries
    // bytes gets them from the filler, if one is set.
    if ((urb->endpoint & 0x80) != 0 && completion.actualLength > 0 && completion.status == 0 && endpoint.responder) {
        const int sent = endpoint.responder(
            std::span(static_cast<unsigned char*>(urb->buffer), static_cast<size_t>(completion.actualLength)),
            completion.ordinal);
        // A negative result becomes the status, with length 0; a positive one is the length, cut
        // to what the URB had. For 64 bytes, a result of 80 gives status 0 and length 64.
        urb->status = std::min(sent, 0);
        urb->actual_length = std::clamp(sent, 0, completion.actualLength);
    } else if ((urb->endpoint & 0x80) != 0 && completion.actualLength > 0 && endpoint.filler) {
        endpoint.filler(
            std::span(static_cast<unsigned char*>(urb->buffer), static_cast<size_t>(completion.actualLength)),
            completion.ordinal);
    }
    *static_cast<void**>(argument) = urb;
    return 0;
}

int ScriptedUsbBackend::DiscardLocked(OpenFile& file, usbdevfs_urb* urb) {
    ScriptedUsbDevice& device = *file.device;
    if (device.mUnplugged) {
        return Failure(ENODEV);
    }
    // Only URBs that have not completed can be discarded; one that is completed, reaped or unknown
    // ends at the EINVAL below.
    for (auto* queue : {&file.pending, &file.swapped}) {
        const auto found =
            std::find_if(queue->begin(), queue->end(), [&](const Completion& held) { return held.urb == urb; });
        if (found == queue->end()) {
            continue;
        }
        const ScriptedUsbDevice::Endpoint& endpoint = device.mEndpoints[urb->endpoint];
        // Plays the race between a discard and a completion. The URB completes with its own result
        // either way; when the value is true the discard came too late, gets EINVAL and is not
        // counted.
        if (endpoint.completeAtDiscard) {
            const Completion completed = *found;
            queue->erase(found);
            CompleteLocked(file, completed);
            if (*endpoint.completeAtDiscard) {
                return Failure(EINVAL);
            }
            ++device.mDiscards;
            return 0;
        }
        ++device.mDiscards;
        // The discard reports success, but the URB stays queued until it is released, killed or
        // dropped by Close.
        if (endpoint.keepDiscarded) {
            return 0;
        }
        Completion cancelled = *found;
        queue->erase(found);
        // A cancelled URB is not gone yet: the caller must still reap it, and gets it with -ENOENT
        // and no data.
        cancelled.status = -ENOENT;
        cancelled.actualLength = 0;
        file.completed.push_back(cancelled);
        if (mWaiters > 0) {
            mCompleted.notify_all();
        }
        return 0;
    }
    return Failure(EINVAL);
}

int ScriptedUsbBackend::ControlLocked(ScriptedUsbDevice& device, usbdevfs_ctrltransfer* transfer) {
    if (device.mUnplugged) {
        return Failure(ENODEV);
    }
    const ControlRequest request{transfer->bRequestType, transfer->bRequest, transfer->wValue, transfer->wIndex,
                                 transfer->wLength};
    // Recorded before it is answered, so requests that fail below are listed too.
    device.mControlRequests.push_back(request);
    // Without a buffer the span is empty, whatever wLength says.
    std::span<unsigned char> data(static_cast<unsigned char*>(transfer->data), transfer->data ? transfer->wLength : 0);
    // This is the standard GET_DESCRIPTOR request: the high byte of wValue is the type and the low
    // byte the index, so 0x0302 asks for string 2. A descriptor the script lacks is left to the
    // control handler.
    if (request.requestType == 0x80 && request.request == 6) {
        const std::vector<uint8_t> descriptor =
            device.DescriptorLocked(static_cast<uint8_t>(request.value >> 8), static_cast<uint8_t>(request.value));
        if (!descriptor.empty()) {
            const size_t count = std::min(descriptor.size(), data.size());
            std::memcpy(data.data(), descriptor.data(), count);
            return static_cast<int>(count);
        }
    }
    if (!device.mControlHandler) {
        return Failure(EPIPE);
    }
    const int result = device.mControlHandler(request, data);
    // The handler reports an error as a negative errno: -EPIPE becomes a return of -1 with errno
    // EPIPE.
    return result < 0 ? Failure(-result) : result;
}

int ScriptedUsbBackend::DeviceIoctlLocked(ScriptedUsbDevice& device, usbdevfs_ioctl* command) {
    if (device.mUnplugged) {
        return Failure(ENODEV);
    }
    // ioctl_code is a signed int. Going through unsigned int keeps a code with bit 31 set from
    // being sign-extended, after which it would match no request constant.
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(command->ioctl_code));
    if (code == USBDEVFS_HUB_PORTINFO) {
        if (device.mHubPorts.empty()) {
            return Failure(ENOSYS);
        }
        auto* ports = static_cast<usbdevfs_hub_portinfo*>(command->data);
        ports->nports = static_cast<char>(device.mHubPorts.size());
        for (size_t port = 0; port < device.mHubPorts.size() && port < sizeof(ports->port); ++port) {
            ports->port[port] = static_cast<char>(device.mHubPorts[port]);
        }
        return 0;
    }
    if (code == USBDEVFS_DISCONNECT) {
        // Answers from mDriver without clearing it, so a repeated disconnect gets the same answer.
        return device.mDriver.empty() ? Failure(ENODATA) : 0;
    }
    return Failure(ENOTTY);
}

// Completes up to `count` pending URBs of the endpoint, oldest first within each file, and returns
// how many there were. The endpoint's hold is left as it is.
int ScriptedUsbBackend::ReleaseLocked(ScriptedUsbDevice& device, uint8_t endpoint, int count) {
    int released = 0;
    for (auto& [fd, file] : mFiles) {
        if (file.device != &device) {
            continue;
        }
        // Collected first and completed after the loop, because CompleteLocked may unplug the
        // device and so clear file.pending while it is being walked.
        std::vector<Completion> releasing;
        for (auto held = file.pending.begin(); held != file.pending.end() && released < count;) {
            if (held->urb->endpoint == endpoint) {
                releasing.push_back(*held);
                held = file.pending.erase(held);
                ++released;
            } else {
                ++held;
            }
        }
        for (const Completion& completion : releasing) {
            CompleteLocked(file, completion);
        }
    }
    return released;
}

void ScriptedUsbBackend::WaitForCompletion(int fd, int milliseconds) {
    std::unique_lock lock(mMutex);
    OpenFile* file = FileLocked(fd);
    if (file == nullptr) {
        return;
    }
    ScriptedUsbDevice& device = *file->device;
    // Waits serve as the script's clock: with a count of 2, the first wait changes nothing and the
    // second unplugs the device before it looks for completions.
    if (device.mUnplugAfterWaits > 0 && --device.mUnplugAfterWaits == 0) {
        UnplugLocked(device, device.mUnplugGapReaps);
    }
    for (auto& [address, endpoint] : device.mEndpoints) {
        if (endpoint.releaseAfterWaits > 0 && --endpoint.releaseAfterWaits == 0) {
            // Lifts the hold as well as releasing, so later submissions complete at once; -1 keeps
            // the release from happening twice.
            endpoint.held = false;
            endpoint.releaseAfterWaits = -1;
            ReleaseLocked(device, address, INT32_MAX);
        }
    }
    if (!file->completed.empty() || device.mUnplugged) {
        return;
    }
    ++mWaiters;
    // The file is looked up again on each check: waiting lets go of the mutex, and a Close in that
    // time erases the entry `file` points to.
    mCompleted.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        OpenFile* current = FileLocked(fd);
        return current == nullptr || !current->completed.empty();
    });
    --mWaiters;
}

} // namespace UsbDevfsTesting
