/*
 * Hands finished USB requests on a device file to the callers they belong to, since the kernel
 * gives a completion to whoever reaps first. Reap searches the parked requests, then asks the
 * kernel once and parks what belongs to someone else. Requests given up while still queued go
 * through Adopt, which keeps them and their buffers until a later reap brings them back. One mutex
 * guards both lists, and the adopted memory must come from malloc because std::free releases it.
 */
#include "vantix_interface/linux/usb_devfs/detail/UrbCompletions.h"

#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// The user context of an orphaned URB.
const char kOrphan = 0;

} // namespace

UrbCompletions::~UrbCompletions() {
    // Frees what never came back. A reap after this could yield a pointer to freed memory.
    ReleaseOrphans();
}

UrbReap UrbCompletions::Reap(UsbDevfsBackend& backend, int fd, usbdevfs_urb* expected, const void* owner) {
    // The reap and the parking happen under one lock, so a caller that finds its URB neither parked nor reaped knows
    // that no other caller holds it between the two.
    std::lock_guard lock(mMutex);
    if (!mParked.empty() && (expected != nullptr || owner != nullptr)) {
        // Without an expected URB, any of the owner's will do.
        const auto parked = expected != nullptr ? std::find(mParked.begin(), mParked.end(), expected)
                                                : std::find_if(mParked.begin(), mParked.end(), [&](usbdevfs_urb* urb) {
                                                      return urb->usercontext == owner;
                                                  });
        if (parked != mParked.end()) {
            usbdevfs_urb* urb = *parked;
            mParked.erase(parked);
            return {urb == expected ? UrbReapOutcome::Expected : UrbReapOutcome::Owned, urb, 0, 0};
        }
    }
    void* reaped = nullptr;
    const int result = backend.Ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped);
    if (result == -1) {
        // errno is copied here before another call can change it. The non-blocking reap sets
        // EAGAIN when nothing has finished yet.
        return {UrbReapOutcome::Nothing, nullptr, result, errno};
    }
    if (result != 0) {
        return {UrbReapOutcome::Failed, nullptr, result, 0};
    }
    auto* urb = static_cast<usbdevfs_urb*>(reaped);
    if (urb == expected) {
        return {UrbReapOutcome::Expected, urb, 0, 0};
    }
    if (owner != nullptr && urb->usercontext == owner) {
        return {UrbReapOutcome::Owned, urb, 0, 0};
    }
    if (urb->usercontext == &kOrphan) {
        // Retiring frees the URB, so the result carries a null pointer instead of it.
        RetireOrphanLocked(urb);
        return {UrbReapOutcome::Other, nullptr, 0, 0};
    }
    mParked.push_back(urb);
    return {UrbReapOutcome::Other, urb, 0, 0};
}

void UrbCompletions::ReapOrphans(UsbDevfsBackend& backend, int fd) {
    size_t reapsLeft = 0;
    {
        std::lock_guard lock(mMutex);
        // Room for as many completions of other callers as there are orphans out, so that a busy stream on the same
        // file cannot keep the sweep going.
        reapsLeft = 2 * OrphanUrbsLocked();
    }
    for (; reapsLeft > 0; --reapsLeft) {
        // With both pointers null, Reap passes over the parked list and goes to the kernel. Three
        // orphans allow at most six rounds.
        const UrbReap reap = Reap(backend, fd, nullptr, nullptr);
        if (reap.outcome != UrbReapOutcome::Other) {
            return;
        }
        std::lock_guard lock(mMutex);
        if (mOrphans.empty()) {
            return;
        }
    }
}

// Takes ownership of the URBs and the blocks. If two of ten URBs are already parked, those two are
// freed now and the blocks wait for the other eight.
void UrbCompletions::Adopt(std::span<usbdevfs_urb* const> urbs, std::span<void* const> blocks) {
    std::lock_guard lock(mMutex);
    OrphanGroup group;
    for (usbdevfs_urb* urb : urbs) {
        if (std::erase(mParked, urb) != 0) {
            std::free(urb); // it had come back already
            continue;
        }
        urb->usercontext = const_cast<char*>(&kOrphan);
        group.urbs.push_back(urb);
    }
    group.blocks.assign(blocks.begin(), blocks.end());
    // With no URB outstanding, no completion would ever trigger the release, so the blocks go now.
    if (group.urbs.empty()) {
        for (void* block : group.blocks) {
            std::free(block);
        }
        return;
    }
    mOrphans.push_back(std::move(group));
}

// The caller holds mMutex. The blocks stay until the last URB of their group is back, because
// queued URBs may still refer to them.
void UrbCompletions::RetireOrphanLocked(usbdevfs_urb* urb) {
    for (auto group = mOrphans.begin(); group != mOrphans.end(); ++group) {
        if (std::erase(group->urbs, urb) == 0) {
            continue;
        }
        std::free(urb);
        if (group->urbs.empty()) {
            for (void* block : group->blocks) {
                std::free(block);
            }
            mOrphans.erase(group);
        }
        return;
    }
}

size_t UrbCompletions::OrphanUrbsLocked() const {
    size_t count = 0;
    for (const OrphanGroup& group : mOrphans) {
        count += group.urbs.size();
    }
    return count;
}

void UrbCompletions::ReleaseOrphans() {
    std::lock_guard lock(mMutex);
    for (OrphanGroup& group : mOrphans) {
        for (usbdevfs_urb* urb : group.urbs) {
            std::free(urb);
        }
        for (void* block : group.blocks) {
            std::free(block);
        }
    }
    mOrphans.clear();
}

// Adds URBs and blocks together: eight URBs with ten blocks give 18.
size_t UrbCompletions::OrphanCount() {
    std::lock_guard lock(mMutex);
    size_t count = 0;
    for (const OrphanGroup& group : mOrphans) {
        count += group.urbs.size() + group.blocks.size();
    }
    return count;
}
