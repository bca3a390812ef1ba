#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// Why a device stream ended, passed with every stream callback. Each cause is one bit, so a producer can report several
// at once (a failed clean-up after a time-out is ReadTimeout | OtherUsbError, 17); 0 comes with every data buffer.
enum class VantixExceptionType : U32 {
    NoError = 0,
    ReadTimeout = 1,        // the stream loop ended with an error rather than by a requested stop
    ReadQueueError = 2,     // the queue of transfers could not be set up; the stream never started
    StartCommandError = 4,  // the start command sent when the stream began failed
    DeviceSetupFailure = 8, // a model failed to write its capture parameters
    OtherUsbError = 16,     // the stream could not be cleaned up, or an OUT stream failed
    OutOfMemory = 32,       // a stream or simulation buffer could not be allocated
};

constexpr VantixExceptionType operator|(VantixExceptionType left, VantixExceptionType right) {
    return static_cast<VantixExceptionType>(static_cast<U32>(left) | static_cast<U32>(right));
}

constexpr VantixExceptionType& operator|=(VantixExceptionType& left, VantixExceptionType right) {
    return left = left | right;
}
