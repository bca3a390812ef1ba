#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph {

// The device model as the graph knows it. The capture interface node maps the driver's own device types onto it; the
// disaggregator chooses the stream layout by it.
enum class DeviceType : int64_t {
    Unknown = 0,
    Vantix = 1,
    Vantix16 = 2,
    Vantix4 = 3,
    Vantix8 = 4,
    VantixPro8 = 5,
    VantixPro16 = 6,
};

// Clients know the unknown model by the name "Unknown = 0", not "Unknown".
template <>
struct EnumeratorNames<DeviceType> {
    static constexpr std::array<std::string_view, 7> kNames{"Unknown = 0", "Vantix",     "Vantix16",   "Vantix4",
                                                            "Vantix8",     "VantixPro8", "VantixPro16"};
};

} // namespace Tervan::Graph
