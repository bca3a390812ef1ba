#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/settings/DeviceType.h"

// One unit of a model: the 64-bit id stored in the device and its model. The devices manager and the capture interface
// node order their per-device maps by it: by type first (as signed numbers), then by id.
class DeviceId {
public:
    // Id 0 of the unknown model.
    DeviceId() = default;
    DeviceId(U64 id, DeviceType type) : mId(id), mType(type) {}

    U64 GetId() const { return mId; }
    DeviceType GetType() const { return mType; }

    friend bool operator==(const DeviceId& left, const DeviceId& right) = default;
    friend bool operator<(const DeviceId& left, const DeviceId& right) {
        if (left.mType != right.mType) {
            return static_cast<int32_t>(left.mType) < static_cast<int32_t>(right.mType);
        }
        return left.mId < right.mId;
    }

private:
    U64 mId = 0;
    DeviceType mType = DeviceType::Unknown;
};
