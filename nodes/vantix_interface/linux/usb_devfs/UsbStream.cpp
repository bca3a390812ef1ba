// URB streams: a ring of up to ten transfers kept queued on one bulk endpoint, each split into URBs of at most 16 KiB
// that the kernel holds together. A poll waits for the oldest transfer, re-queues its slot and hands the transfer over.
//
// Every URB is tracked as never submitted, with the kernel, or reaped, so that the clean-up knows which ones the
// kernel may still write into: it reaps each of those before freeing it, and hands those it cannot reap in time to
// the handle, which frees each once it comes back (the next stream's set-up reaps those that have) or once the device
// file is closed.

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDevHandle.h"

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRingSize = 10;
constexpr int kUrbSize = 16384;
// The kernel charges every queued URB, its buffer and about 300 bytes of its own, against one usbfs memory budget for
// the whole machine, 16 MiB by default (usbcore.usbfs_memory_mb). A ring keeps within 14 MiB of it, so that another
// usbfs user or URBs a clean-up had to leave behind do not make the set-up fail: large transfers get fewer slots.
constexpr size_t kRingMemoryBudget = size_t{14} << 20;
constexpr size_t kKernelBytesPerUrb = 512; // what the kernel adds per URB, rounded up
constexpr int kMinRingSize = 2;
// How long the clean-up waits for cancelled URBs to come back: well inside the two seconds a new stream waits for
// the previous stream thread to end.
constexpr std::chrono::milliseconds kCleanupReapLimit{500};

enum class UrbState : uint8_t { NeverSubmitted, WithKernel, Reaped };

} // namespace

struct usb_stream {
    int ringSize;                         // slots in use, at most kMaxRingSize
    unsigned char* buffers[kMaxRingSize]; // each slot's transfer buffer, or null
    usbdevfs_urb** urbs[kMaxRingSize];    // each slot's URBs (null while not built), followed in the same block by
    UrbState* states[kMaxRingSize];       // where each of them is
    usb_dev_handle* handle;
    int urbsPerTransfer;
    int lastUrbLength;
    int transferSize;
    int timeout;
    usb_stream_callback callback;
    void* userData;
    unsigned char endpoint;
    int position; // the slot the next poll waits for
    int failure;  // the code of the poll that failed, returned by every later poll
};

namespace {

void PrintAllocationError() {
    UsbDevfsState::Print("Memory Allocation Error");
}

// How many transfers of `urbsPerTransfer` URBs the ring keeps queued: ten, or as many as the memory budget holds.
int RingSizeFor(int urbsPerTransfer, int size) {
    const size_t perTransfer = static_cast<size_t>(size) + static_cast<size_t>(urbsPerTransfer) * kKernelBytesPerUrb;
    return static_cast<int>(std::clamp<size_t>(kRingMemoryBudget / perTransfer, kMinRingSize, kMaxRingSize));
}

// Builds the ring and queues every transfer.
int SetupStream(usb_dev_handle* dev,
                int ep,
                int size,
                int timeout,
                usb_stream** out,
                usb_stream_callback callback,
                void* userData,
                bool write) {
    if (size <= 0) {
        return USB_STREAM_BAD_TRANSFER_SIZE;
    }
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    // URBs an earlier stream's clean-up had to leave with the kernel and that have come back since still count against
    // the kernel's usbfs memory budget until they are reaped: the new ring gets that room.
    dev->completions.ReapOrphans(backend, dev->fd);
    auto* stream = static_cast<usb_stream*>(backend.AllocateZeroed(sizeof(usb_stream)));
    if (stream == nullptr) {
        PrintAllocationError();
        return USB_STREAM_NO_MEMORY;
    }
    stream->handle = dev;
    stream->urbsPerTransfer = (size - 1) / kUrbSize + 1;
    stream->ringSize = RingSizeFor(stream->urbsPerTransfer, size);
    stream->lastUrbLength = size % kUrbSize != 0 ? size % kUrbSize : kUrbSize;
    stream->transferSize = size;
    stream->timeout = timeout;
    stream->callback = callback;
    stream->userData = userData;
    stream->endpoint = static_cast<unsigned char>(ep);
    *out = stream;

    const int count = stream->urbsPerTransfer;
    int submitted = 0;
    for (int slot = 0; slot < stream->ringSize; ++slot) {
        stream->buffers[slot] = static_cast<unsigned char*>(backend.Allocate(static_cast<size_t>(size)));
        if (stream->buffers[slot] == nullptr) {
            PrintAllocationError();
            return USB_STREAM_NO_MEMORY;
        }
        auto* list = static_cast<usbdevfs_urb**>(
            backend.AllocateZeroed(static_cast<size_t>(count) * (sizeof(usbdevfs_urb*) + sizeof(UrbState))));
        if (list == nullptr) {
            PrintAllocationError();
            return USB_STREAM_NO_MEMORY;
        }
        stream->urbs[slot] = list;
        stream->states[slot] = reinterpret_cast<UrbState*>(list + count);
        if (write) {
            callback(stream->buffers[slot], static_cast<uint32_t>(size), userData);
        }
        for (int index = 0; index < count; ++index) {
            auto* urb = static_cast<usbdevfs_urb*>(backend.AllocateZeroed(sizeof(usbdevfs_urb)));
            if (urb == nullptr) {
                return USB_STREAM_NO_MEMORY;
            }
            urb->type = USBDEVFS_URB_TYPE_BULK;
            urb->endpoint = stream->endpoint;
            urb->buffer = stream->buffers[slot] + static_cast<size_t>(index) * kUrbSize;
            urb->buffer_length = index == count - 1 ? stream->lastUrbLength : kUrbSize;
            urb->usercontext = stream;
            list[index] = urb;
            const int result = backend.Ioctl(dev->fd, USBDEVFS_SUBMITURB, urb);
            if (result < 0) {
                const int error = errno;
                if (write) {
                    UsbDevfsState::SetErrorText("error submitting URB: %s", std::strerror(error));
                } else {
                    UsbDevfsState::Print("error submitting URB # %i\n", submitted);
                    UsbDevfsState::Print("response from IOCTL_USB_SUBMITURB, %i\n", result);
                }
                return -error;
            }
            stream->states[slot][index] = UrbState::WithKernel;
            ++submitted;
        }
    }
    if (!write) {
        UsbDevfsState::Print("successfully submitted %i URBs", submitted);
    }
    return 0;
}

// Marks one of the stream's URBs as reaped; false when it was not with the kernel.
bool MarkReaped(usb_stream* stream, const usbdevfs_urb* urb) {
    for (int slot = 0; slot < stream->ringSize; ++slot) {
        if (stream->urbs[slot] == nullptr) {
            continue;
        }
        for (int index = 0; index < stream->urbsPerTransfer; ++index) {
            if (stream->urbs[slot][index] == urb) {
                const bool wasWithKernel = stream->states[slot][index] == UrbState::WithKernel;
                stream->states[slot][index] = UrbState::Reaped;
                return wasWithKernel;
            }
        }
    }
    return false;
}

// Waits for every URB of the slot at `position`, in order. A URB that completed with an error status or short fails
// the transfer: its buffer holds no whole transfer. So does another URB of the stream that completed first with an
// error status: a device that leaves the bus has its URBs killed newest first.
int ReapSlot(usb_stream* stream) {
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    usb_dev_handle* dev = stream->handle;
    const int slot = stream->position;
    const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(stream->timeout);
    for (int index = 0; index < stream->urbsPerTransfer; ++index) {
        UrbState& state = stream->states[slot][index];
        if (state == UrbState::Reaped) {
            continue; // a write slot whose refill threw before it was queued again
        }
        usbdevfs_urb* urb = stream->urbs[slot][index];
        for (bool waiting = true; waiting;) {
            const UrbReap reap = dev->completions.Reap(backend, dev->fd, urb, stream);
            switch (reap.outcome) {
                case UrbReapOutcome::Expected:
                    waiting = false;
                    break;
                case UrbReapOutcome::Owned:
                    MarkReaped(stream, reap.urb);
                    return reap.urb->status != 0 ? USB_STREAM_TRANSFER_FAILED : USB_STREAM_OUT_OF_ORDER;
                case UrbReapOutcome::Other:
                    break;
                case UrbReapOutcome::Nothing:
                    if (SteadyClock::now() >= deadline) {
                        return USB_STREAM_TIMEOUT;
                    }
                    backend.WaitForCompletion(dev->fd, 1);
                    break;
                case UrbReapOutcome::Failed:
                    return USB_STREAM_REAP_FAILED;
            }
        }
        state = UrbState::Reaped;
        if (urb->status != 0 || urb->actual_length != urb->buffer_length) {
            return USB_STREAM_TRANSFER_FAILED;
        }
    }
    return 0;
}

// Queues the slot's URBs again over its current buffer.
int Resubmit(usb_stream* stream, int slot) {
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    for (int index = 0; index < stream->urbsPerTransfer; ++index) {
        usbdevfs_urb* urb = stream->urbs[slot][index];
        urb->buffer = stream->buffers[slot] + static_cast<size_t>(index) * kUrbSize;
        urb->actual_length = 0;
        urb->status = 0;
        if (backend.Ioctl(stream->handle->fd, USBDEVFS_SUBMITURB, urb) < 0) {
            const int error = errno;
            UsbDevfsState::SetErrorText("error submitting URB: %s\n", std::strerror(error));
            return -error;
        }
        stream->states[slot][index] = UrbState::WithKernel;
    }
    return 0;
}

int Failed(usb_stream* stream, int code) {
    stream->failure = code;
    return code;
}

// Reaps the stream's URBs that are still with the kernel, up to the clean-up's time limit. Returns how many are left.
int ReapRemaining(usb_stream* stream, int withKernel) {
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    usb_dev_handle* dev = stream->handle;
    const SteadyClock::time_point deadline = SteadyClock::now() + kCleanupReapLimit;
    while (withKernel > 0) {
        const UrbReap reap = dev->completions.Reap(backend, dev->fd, nullptr, stream);
        if (reap.outcome == UrbReapOutcome::Owned) {
            withKernel -= MarkReaped(stream, reap.urb) ? 1 : 0;
        } else if (reap.outcome == UrbReapOutcome::Nothing && reap.error == EAGAIN) {
            if (SteadyClock::now() >= deadline) {
                break;
            }
            backend.WaitForCompletion(dev->fd, 1);
        } else if (reap.outcome != UrbReapOutcome::Other) {
            break; // the file holds no more completions
        }
    }
    return withKernel;
}

} // namespace

int usb_setup_stream_read(usb_dev_handle* dev,
                          int ep,
                          int size,
                          int timeout,
                          usb_stream** stream,
                          usb_stream_callback callback,
                          void* userData) {
    return SetupStream(dev, ep, size, timeout, stream, callback, userData, false);
}

int usb_setup_stream_write(usb_dev_handle* dev,
                           int ep,
                           int size,
                           int timeout,
                           usb_stream** stream,
                           usb_stream_callback callback,
                           void* userData) {
    return SetupStream(dev, ep, size, timeout, stream, callback, userData, true);
}

int usb_poll_stream_read(usb_stream* stream) {
    if (stream->failure != 0) {
        return stream->failure;
    }
    const int reaped = ReapSlot(stream);
    if (reaped != 0) {
        return Failed(stream, reaped);
    }
    const int slot = stream->position;
    auto* fresh = static_cast<unsigned char*>(UsbDevfsBackend::Current().Allocate(stream->transferSize));
    if (fresh == nullptr) {
        return Failed(stream, USB_STREAM_NO_MEMORY);
    }
    // The filled buffer leaves the ring before anything else happens, and the slot is queued again before the
    // callback runs: a callback that throws leaves a whole ring behind, and the kernel has the slot back sooner.
    unsigned char* filled = stream->buffers[slot];
    stream->buffers[slot] = fresh;
    const int resubmitted = Resubmit(stream, slot);
    stream->position = (slot + 1) % stream->ringSize;
    if (resubmitted != 0) {
        Failed(stream, resubmitted);
    }
    stream->callback(filled, static_cast<uint32_t>(stream->transferSize), stream->userData);
    return resubmitted;
}

int usb_poll_stream_write(usb_stream* stream) {
    if (stream->failure != 0) {
        return stream->failure;
    }
    const int reaped = ReapSlot(stream);
    if (reaped != 0) {
        return Failed(stream, reaped);
    }
    const int slot = stream->position;
    stream->callback(stream->buffers[slot], static_cast<uint32_t>(stream->transferSize), stream->userData);
    const int resubmitted = Resubmit(stream, slot);
    if (resubmitted != 0) {
        return Failed(stream, resubmitted);
    }
    stream->position = (slot + 1) % stream->ringSize;
    return 0;
}

int usb_cleanup_stream(usb_stream* stream) {
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    usb_dev_handle* dev = stream->handle;
    const int count = stream->urbsPerTransfer;
    long long discarded = 0;
    long long neverQueued = 0;
    int withKernel = 0;
    for (int slot = 0; slot < stream->ringSize; ++slot) {
        if (stream->urbs[slot] == nullptr) {
            neverQueued += count;
            continue;
        }
        for (int index = count - 1; index >= 0; --index) {
            usbdevfs_urb* urb = stream->urbs[slot][index];
            const UrbState state = stream->states[slot][index];
            if (urb == nullptr || state == UrbState::NeverSubmitted) {
                ++neverQueued;
                continue;
            }
            ++discarded;
            if (state == UrbState::WithKernel) {
                ++withKernel;
                if (backend.Ioctl(dev->fd, USBDEVFS_DISCARDURB, urb) < 0 && errno != EINVAL) {
                    UsbDevfsState::PrintError("error discarding URB: %s\n", std::strerror(errno));
                }
            }
        }
    }

    const int left = withKernel > 0 ? ReapRemaining(stream, withKernel) : 0;
    if (left > 0) {
        // The kernel may still write into these URBs and their slots' buffers: the handle keeps each slot's until its
        // URBs come back, or until the device file is closed.
        std::vector<usbdevfs_urb*> heldUrbs;
        for (int slot = 0; slot < stream->ringSize; ++slot) {
            if (stream->urbs[slot] == nullptr) {
                continue;
            }
            heldUrbs.clear();
            for (int index = 0; index < count; ++index) {
                if (stream->states[slot][index] == UrbState::WithKernel) {
                    heldUrbs.push_back(stream->urbs[slot][index]);
                    stream->urbs[slot][index] = nullptr;
                }
            }
            if (heldUrbs.empty()) {
                continue;
            }
            void* const buffer[] = {stream->buffers[slot]};
            stream->buffers[slot] = nullptr;
            dev->completions.Adopt(heldUrbs, std::span(buffer, buffer[0] != nullptr ? 1 : 0));
        }
        UsbDevfsState::Print(
            "cleanup stream left %i URBs with the kernel until they come back or the device is closed\n", left);
    }

    for (int slot = 0; slot < stream->ringSize; ++slot) {
        if (stream->urbs[slot] != nullptr) {
            for (int index = 0; index < count; ++index) {
                std::free(stream->urbs[slot][index]);
            }
            std::free(stream->urbs[slot]);
        }
        std::free(stream->buffers[slot]);
    }
    unsigned int endpoint = stream->endpoint;
    std::free(stream);

    backend.Ioctl(dev->fd, USBDEVFS_RESETEP, &endpoint);
    backend.Ioctl(dev->fd, USBDEVFS_CLEAR_HALT, &endpoint);
    UsbDevfsState::Print("cleanup stream discarded %lli URBs. %lli URBs never queued\n", discarded, neverQueued);
    return 0;
}
