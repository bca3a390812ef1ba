#pragma once

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <mutex>
#include <span>
#include <vector>

class UsbDevfsBackend;

// What one reap on a device file gave.
enum class UrbReapOutcome {
    Expected, // the URB asked for
    Owned,    // another URB of the same owner
    Other,    // another caller's URB, parked for it (or an orphan's, dropped)
    Nothing,  // the request returned -1: no completion yet, or the device is gone
    Failed,   // the request returned something other than 0 and -1
};

struct UrbReap {
    UrbReapOutcome outcome;
    usbdevfs_urb* urb; // for Expected and Owned
    int result;        // the request's return value
    int error;         // errno for Nothing
};

// The completions of one device file. The kernel hands out the completed URBs of the whole file, whoever submitted
// them, so every reaper of a handle reaps through here: a completion for another caller (a command reaping a stream's
// URB, or the reverse) is parked for its owner instead of being lost. Owners are told apart by the URB's user context:
// a stream's URBs carry the stream, a command's carries nothing. URBs that an owner had to give up while the kernel
// still held them become orphans: whoever reaps one frees it, the memory blocks they point into go with the last of
// them, and whatever has not come back is freed once the file is closed, after which the kernel holds nothing.
class UrbCompletions {
public:
    UrbCompletions() = default;
    ~UrbCompletions();
    UrbCompletions(const UrbCompletions&) = delete;
    UrbCompletions& operator=(const UrbCompletions&) = delete;

    // Takes `expected` when another caller parked it (without `expected`: any parked URB of `owner`), otherwise reaps
    // one completion of the file without waiting. `expected` may be null; `owner` names the caller's other URBs. An
    // orphan's completion gives Other without a URB: it is freed.
    UrbReap Reap(UsbDevfsBackend& backend, int fd, usbdevfs_urb* expected, const void* owner);

    // Reaps, without waiting, the orphans that have come back, so that the kernel stops charging them against its
    // usbfs memory budget, and frees them; other callers' completions met on the way are parked. Stops at the first
    // reap that finds nothing.
    void ReapOrphans(UsbDevfsBackend& backend, int fd);

    // Takes URBs the kernel may still hold (each a block of its own from malloc), with the memory blocks they point
    // into: each URB is freed when it comes back, the blocks when all of them have (or by ReleaseOrphans).
    void Adopt(std::span<usbdevfs_urb* const> urbs, std::span<void* const> blocks);

    // Frees the adopted memory. Only once the file is closed.
    void ReleaseOrphans();

    // How many adopted memory blocks (URBs and the blocks they point into) are not freed yet.
    size_t OrphanCount();

private:
    // URBs given up together, with the memory they point into.
    struct OrphanGroup {
        std::vector<usbdevfs_urb*> urbs; // not come back yet
        std::vector<void*> blocks;
    };

    // Frees an orphan that came back, and its group's blocks when it was the last of them.
    void RetireOrphanLocked(usbdevfs_urb* urb);
    size_t OrphanUrbsLocked() const;

    std::mutex mMutex; // guards mParked, mOrphans and the user context of URBs being classified or adopted; a leaf
                       // lock, taken after the layer lock
    std::vector<usbdevfs_urb*> mParked;
    std::vector<OrphanGroup> mOrphans;
};
