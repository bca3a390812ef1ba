#pragma once

#include "graph/records/device/DeviceType.h"
#include "graph/state/EnumeratorNames.h"
#include "graph/state/NodeState.h"
#include "tervan_base/TypeId.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Tervan::Graph {

// The 64-bit device id with which the capture interface node, its state and its actions name a device.
using UsbDeviceId = uint64_t;

// The two kinds of device LED setting (outside the record, so that the variant of them is complete where the record
// uses it).
namespace DeviceLed {
struct SingleLed {
    uint8_t brightness = 0;
    friend bool operator==(const SingleLed&, const SingleLed&) = default;
};
struct RgbLed {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    friend bool operator==(const RgbLed&, const RgbLed&) = default;
};
} // namespace DeviceLed

// The capture interface node's state: the connected devices (physical and simulated) with what each can do and how
// each is set, the capturing device, the progress of a device connection, the error of the last capture and the USB 2
// power-limit override. Changed only by the node's private actions.
struct TervanDeviceState : public virtual NodeState {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    enum class CaptureError : int32_t {
        NoError = 0,
        ReadTimeout = 1,
        ReadQueueError = 2,
        StartCommandError = 3,
        DeviceSetupFailure = 4,
        OtherUsbError = 5,
        OtherError = 6,
        MultipleErrors = 7,
    };
    enum class ChannelCapability : int32_t { AlwaysEnabled = 0, Toggleable = 1, HardwareDisabled = 2 };
    enum class LedType : int32_t { None = 0, Single = 1, RGB = 2 };
    enum class ChannelType : int32_t { Digital = 0, Analog = 1 };

    // One channel of a device; digital channels sort before analog ones.
    struct DeviceChannel {
        ChannelType type = ChannelType::Digital;
        int32_t index = 0;
        friend bool operator==(const DeviceChannel&, const DeviceChannel&) = default;
        friend auto operator<=>(const DeviceChannel&, const DeviceChannel&) = default;
    };
    // Sample rates in samples per second; a side without a rate is unset.
    struct SampleRateSetting {
        std::optional<double> digital;
        std::optional<double> analog;
        friend bool operator==(const SampleRateSetting&, const SampleRateSetting&) = default;
    };
    struct DigitalThresholdOption {
        std::string description;
        friend bool operator==(const DigitalThresholdOption&, const DigitalThresholdOption&) = default;
    };
    using SingleLed = DeviceLed::SingleLed;
    using RgbLed = DeviceLed::RgbLed;
    using LedSetting = std::variant<SingleLed, RgbLed>;

    struct ConnectedDevice {
        struct Capabilities {
            std::map<DeviceChannel, ChannelCapability> channelCapabilities;
            std::vector<SampleRateSetting> sampleRateOptions;
            std::optional<std::vector<DigitalThresholdOption>> digitalThresholdOptions;
            LedType ledType = LedType::None;
            bool isPhysicalDevice = false;
            friend bool operator==(const Capabilities&, const Capabilities&) = default;
        };
        struct Settings {
            std::vector<DeviceChannel> enabledChannels;
            SampleRateSetting sampleRate;
            std::optional<DigitalThresholdOption> digitalThreshold;
            std::optional<LedSetting> led;
            friend bool operator==(const Settings&, const Settings&) = default;
        };

        UsbDeviceId deviceId = 0;
        std::string name;
        DeviceType deviceType = DeviceType::Unknown;
        Capabilities capabilities;
        Settings settings;
        friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
    };

    TervanDeviceState();
    TervanDeviceState(const TervanDeviceState& other);
    ~TervanDeviceState() override;
    std::shared_ptr<Redux::State> Clone() const override;

    std::vector<ConnectedDevice> connectedDevices;
    std::optional<UsbDeviceId> capturingDevice;
    // The number of the node's latest capture (1 for its first), from its StartCapture on. The stores publish the
    // number of the last capture whose end reached them ("storedCaptureNumber").
    std::optional<uint64_t> captureNumber;
    std::optional<double> connectingPercentComplete;
    CaptureError error = CaptureError::NoError;
    bool overrideUsb2PowerLimit = false;
};

template <>
struct EnumeratorNames<TervanDeviceState::CaptureError> {
    static constexpr std::array<std::string_view, 8> kNames{"NoError",           "ReadTimeout",        "ReadQueueError",
                                                            "StartCommandError", "DeviceSetupFailure", "OtherUsbError",
                                                            "OtherError",        "MultipleErrors"};
};
template <>
struct EnumeratorNames<TervanDeviceState::ChannelCapability> {
    static constexpr std::array<std::string_view, 3> kNames{"AlwaysEnabled", "Toggleable", "HardwareDisabled"};
};
template <>
struct EnumeratorNames<TervanDeviceState::LedType> {
    static constexpr std::array<std::string_view, 3> kNames{"None", "Single", "RGB"};
};
template <>
struct EnumeratorNames<TervanDeviceState::ChannelType> {
    static constexpr std::array<std::string_view, 2> kNames{"Digital", "Analog"};
};

} // namespace Tervan::Graph
