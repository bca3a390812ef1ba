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
    if (urb->usercontext != &kOrphan) {
        mParked.push_back(urb);
    }
    return {UrbReapOutcome::Other, urb, 0, 0};
}

void UrbCompletions::Adopt(std::span<usbdevfs_urb* const> urbs, std::span<void* const> blocks) {
    std::lock_guard lock(mMutex);
    for (usbdevfs_urb* urb : urbs) {
        urb->usercontext = const_cast<char*>(&kOrphan);
        std::erase(mParked, urb);
        mOrphans.push_back(urb);
    }
    mOrphans.insert(mOrphans.end(), blocks.begin(), blocks.end());
}

void UrbCompletions::ReleaseOrphans() {
    std::lock_guard lock(mMutex);
    for (void* block : mOrphans) {
        std::free(block);
    }
    mOrphans.clear();
}

size_t UrbCompletions::OrphanCount() {
    std::lock_guard lock(mMutex);
    return mOrphans.size();
}
