#pragma once

#include "graph/engine/Data.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/DeviceType.h"
#include "graph/records/device/Vantix16Settings.h"
#include "graph/records/device/Vantix4Settings.h"
#include "graph/records/device/Vantix8Settings.h"
#include "graph/records/device/VantixSettings.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace Tervan::Graph {

// Tells the disaggregator how to split the raw byte stream of one capture into channels: the device model, the
// model's stream layout, and the sampling configuration of every output channel. The capture interface node sends
// one ahead of each capture's data.
//
// Reads and writes itself (through ToFromJsonConverter), but its JSON form carries only its type: a record that has
// passed through JSON is a default record, whose unknown device type the disaggregator refuses.
class DisaggregatorSettingsData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    static constexpr size_t kChannelCount = 16;

    // The alternative that belongs to the device type: Vantix16 and Vantix4 have their own, the Vantix8 family
    // shares Vantix8Settings.
    using ModelSettings = std::variant<VantixSettings, Vantix16Settings, Vantix4Settings, Vantix8Settings>;

    // Unknown device, VantixSettings at rate 0, every sampling configuration at rate 0 and the zero time.
    DisaggregatorSettingsData();

    // The size of the record itself, whatever it holds.
    size_t GetMemoryBytes() const override;

    // {"type": the type id, "id": 0}, in this order; no member of the record is written.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
    // Checks that "/type" is a string (std::runtime_error "json value is not a string") holding this class's type id
    // (std::runtime_error "unexpected type id"). Reads nothing else: the record keeps what it holds.
    void FromValue(const rapidjson::Value& value);

    DeviceType mDeviceType = DeviceType::Unknown;
    ModelSettings mModelSettings;
    // Element i: the sampling configuration of digital output channel i.
    std::array<SamplingConfiguration, kChannelCount> mDigitalSamplingConfigurations{};
    // Element i: the sampling configuration of analog output channel i.
    std::array<SamplingConfiguration, kChannelCount> mAnalogSamplingConfigurations{};
    // The capture the record opens (not owned, as SamplingConfigurationData's); not in the JSON form.
    std::weak_ptr<CaptureCutoff> mCapture;

    // Where that capture starts on its session's capture line (SamplingConfigurationData::mCaptureStart); not in the
    // JSON form.
    GraphTime mCaptureStart;
    // The bytes of the capture's raw stream sent before the transfer that follows this record: 0 for the record that
    // opens the capture, more for one that takes it up in its middle (a pipe added to the capture interface node during
    // the capture). Not in the JSON form.
    uint64_t mResumeBytes = 0;

    // A copy that takes the capture's stream up `bytes` further on.
    std::shared_ptr<DisaggregatorSettingsData> TakingUp(int64_t bytes) const;
};

} // namespace Tervan::Graph
