#pragma once

#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// What a capture delivered to a device's data and error callbacks, as the capture interface node would receive it:
// each buffer is copied and released with free(), each error kept with the id it came with. Tests wait for what they
// expect with a generous time-out; the callbacks run on the device's stream or simulation thread.
class CaptureRecorder {
public:
    struct Error {
        DeviceId mDeviceId;
        VantixExceptionType mCode;
    };

    // Sets this recorder as the device's data and error callbacks.
    void Attach(VantixAnalyzerDevice& device);
    VantixAnalyzerDevice::DataCallback DataCallback();
    VantixAnalyzerDevice::ErrorCallback ErrorCallback();

    // True once `count` buffers (or one error) have arrived, false after the time-out.
    bool WaitForBuffers(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool WaitForError(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::vector<std::vector<U8>> Buffers() const;
    std::vector<DeviceId> BufferIds() const;
    std::vector<Error> Errors() const;
    // Every byte delivered so far, in order.
    std::vector<U8> Stream() const;

private:
    // Guards everything below; a leaf lock, taken on the callbacks' threads and the test's.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::vector<U8>> mBuffers;
    std::vector<DeviceId> mBufferIds;
    std::vector<Error> mErrors;
};
