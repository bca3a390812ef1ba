#pragma once

#include <cstdint>
#include <limits>

#include "analyzer/AnalyzerTypes.h"

// The kind of data a channel carries; digital is the only kind the system uses.
enum class ChannelDataType : int32_t { Digital = 1 };

// One channel of one device: a plain value, ordered so that maps and sets of channels are stable.
class Channel {
public:
    constexpr Channel() noexcept = default;
    constexpr Channel(U64 deviceId, U32 channelIndex, ChannelDataType dataType) noexcept
        : mDeviceId(deviceId), mChannelIndex(channelIndex), mDataType(dataType) {}

    // No channel chosen: every field of the device id and the index set.
    static constexpr Channel Unset() noexcept {
        return Channel(std::numeric_limits<U64>::max(), std::numeric_limits<U32>::max(), ChannelDataType::Digital);
    }

    constexpr bool operator==(const Channel& other) const noexcept {
        return mDeviceId == other.mDeviceId && mChannelIndex == other.mChannelIndex && mDataType == other.mDataType;
    }
    constexpr bool operator!=(const Channel& other) const noexcept { return !(*this == other); }

    // By device id, then channel index (both unsigned), then data type as a signed number.
    constexpr bool operator<(const Channel& other) const noexcept {
        if (mDeviceId != other.mDeviceId) {
            return mDeviceId < other.mDeviceId;
        }
        if (mChannelIndex != other.mChannelIndex) {
            return mChannelIndex < other.mChannelIndex;
        }
        return static_cast<int32_t>(mDataType) < static_cast<int32_t>(other.mDataType);
    }

    U64 mDeviceId = 0;
    U32 mChannelIndex = 0;
    ChannelDataType mDataType = ChannelDataType::Digital;
};
