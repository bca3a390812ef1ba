#include "exporter_node/AnalogExportTransform.h"

#include <cstddef>
#include <stdexcept>

namespace Tervan::Graph {

void AnalogExportTransform::Convert(std::span<const int16_t> samples, std::span<float> values) const {
    if (values.size() != samples.size()) {
        throw std::invalid_argument("AnalogExportTransform: one value per sample");
    }
    const double multiplier = mMultiplier;
    const double offset = mOffset;
    const int16_t* in = samples.data();
    float* out = values.data();
    // Kept free of anything but the arithmetic so that the compiler turns it into vector instructions.
    for (size_t i = 0, count = samples.size(); i < count; ++i) {
        out[i] = static_cast<float>(static_cast<double>(in[i]) * multiplier + offset);
    }
}

std::vector<float> AnalogExportTransform::operator()(const std::vector<int16_t>& samples,
                                                     int64_t /*firstSampleNumber*/) const {
    std::vector<float> values(samples.size());
    Convert(samples, values);
    return values;
}

} // namespace Tervan::Graph
