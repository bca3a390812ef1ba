// The URB stream's poll-to-callback-to-requeue cost per transfer, against the scripted usbfs completing every URB the
// moment it is queued (so the figure is the layer's own overhead and the scripted kernel's, with no waiting). Beside
// it, in the same program: the scripted kernel alone queuing and reaping the same URBs (what no stream can avoid), a
// malloc and free of a transfer buffer (the stream hands out a new buffer per transfer), and a memcpy of the
// transfer's bytes (what a receiver does next with them).
#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/StandaloneUsbDevice.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include <fcntl.h>

namespace {

using UsbDevfsTesting::ScriptedUsbBackend;
using UsbDevfsTesting::StandaloneUsbDevice;

constexpr int kUrbSize = 16384;
constexpr uint8_t kIn = 0x82;

void Receive(unsigned char* buffer, uint32_t, void*) {
    std::free(buffer);
}

// Keeps the stream's set-up and clean-up lines out of the benchmark's report.
class QuietStdout {
public:
    QuietStdout() : mPrevious(std::cout.rdbuf(mSink.rdbuf())) {}
    ~QuietStdout() { std::cout.rdbuf(mPrevious); }

private:
    std::ostringstream mSink;
    std::streambuf* mPrevious;
};

void BM_StreamReadPoll(benchmark::State& state) {
    const auto size = static_cast<int>(state.range(0));
    QuietStdout quiet;
    ScriptedUsbBackend backend;
    backend.AddDevice("001", "004");
    StandaloneUsbDevice record("001", "004");
    usb_dev_handle* handle = record.Open();
    usb_stream* stream = nullptr;
    if (handle == nullptr || usb_setup_stream_read(handle, kIn, size, 1000, &stream, Receive, nullptr) != 0) {
        state.SkipWithError("stream set-up failed");
    } else {
        for (auto _ : state) {
            if (usb_poll_stream_read(stream) != 0) {
                state.SkipWithError("poll failed");
                break;
            }
        }
    }
    if (stream != nullptr) {
        usb_cleanup_stream(stream);
    }
    if (handle != nullptr) {
        usb_close(handle);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// Baseline: the scripted kernel queuing and reaping one transfer's URBs, with no stream around them.
void BM_ScriptedKernelSubmitReap(benchmark::State& state) {
    const auto size = static_cast<int>(state.range(0));
    const int count = (size - 1) / kUrbSize + 1;
    ScriptedUsbBackend backend;
    backend.AddDevice("001", "004");
    const int fd = backend.Open("/bench/001/004", O_RDWR | O_CLOEXEC);
    std::vector<unsigned char> buffer(static_cast<size_t>(size));
    std::vector<usbdevfs_urb> urbs(static_cast<size_t>(count));
    for (int index = 0; index < count; ++index) {
        urbs[index].type = USBDEVFS_URB_TYPE_BULK;
        urbs[index].endpoint = kIn;
        urbs[index].buffer = buffer.data() + static_cast<size_t>(index) * kUrbSize;
        urbs[index].buffer_length = index == count - 1 ? size - index * kUrbSize : kUrbSize;
    }
    for (auto _ : state) {
        for (usbdevfs_urb& urb : urbs) {
            backend.Ioctl(fd, USBDEVFS_SUBMITURB, &urb);
        }
        for (int index = 0; index < count; ++index) {
            void* reaped = nullptr;
            backend.Ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped);
            benchmark::DoNotOptimize(reaped);
        }
    }
    backend.Close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// Baseline: the new buffer a read stream hands out per transfer.
void BM_MallocFree(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* buffer = std::malloc(size);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Baseline: copying a transfer's bytes once.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> source(size, 0x5A);
    std::vector<unsigned char> target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

} // namespace

BENCHMARK(BM_StreamReadPoll)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_ScriptedKernelSubmitReap)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_MallocFree)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_Memcpy)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
