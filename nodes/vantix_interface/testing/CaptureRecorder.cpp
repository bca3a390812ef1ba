/*
 * Collects what a device delivers through its callbacks and lets a test wait for it. The callbacks
 * append under the mutex and then signal the condition variable; the wait functions sleep on it,
 * and the getters return copies taken under the lock. Both callbacks capture this recorder by
 * pointer, so it must outlive their last call.
 */
#include "vantix_interface/testing/CaptureRecorder.h"

#include <cstdlib>

void CaptureRecorder::Attach(VantixAnalyzerDevice& device) {
    device.SetDataCallback(DataCallback());
    device.SetErrorCallback(ErrorCallback());
}

VantixAnalyzerDevice::DataCallback CaptureRecorder::DataCallback() {
    return [this](DeviceId id, U8* buffer, U32 length) {
        // The callback owns the buffer: it copies the bytes first, then frees them, both before
        // taking the lock.
        std::vector<U8> bytes(buffer, buffer + length);
        std::free(buffer);
        {
            std::lock_guard lock(mMutex);
            mBuffers.push_back(std::move(bytes));
            mBufferIds.push_back(id);
        }
        mChanged.notify_all();
    };
}

VantixAnalyzerDevice::ErrorCallback CaptureRecorder::ErrorCallback() {
    return [this](DeviceId id, VantixExceptionType code) {
        {
            std::lock_guard lock(mMutex);
            mErrors.push_back({id, code});
        }
        mChanged.notify_all();
    };
}

bool CaptureRecorder::WaitForBuffers(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mMutex);
    // An error also ends the wait, but the result depends on the buffer count alone: an error
    // after 2 of 3 buffers returns false at once.
    mChanged.wait_for(lock, timeout, [&] { return mBuffers.size() >= count || !mErrors.empty(); });
    return mBuffers.size() >= count;
}

bool CaptureRecorder::WaitForError(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return !mErrors.empty(); });
}

std::vector<std::vector<U8>> CaptureRecorder::Buffers() const {
    std::lock_guard lock(mMutex);
    return mBuffers;
}

std::vector<DeviceId> CaptureRecorder::BufferIds() const {
    std::lock_guard lock(mMutex);
    return mBufferIds;
}

std::vector<CaptureRecorder::Error> CaptureRecorder::Errors() const {
    std::lock_guard lock(mMutex);
    return mErrors;
}

std::vector<U8> CaptureRecorder::Stream() const {
    std::lock_guard lock(mMutex);
    std::vector<U8> stream;
    for (const std::vector<U8>& buffer : mBuffers) {
        stream.insert(stream.end(), buffer.begin(), buffer.end());
    }
    return stream;
}
