#include "exporter_node/AnalogExportTransform.h"

#include <cstddef>
#include <stdexcept>

namespace Tervan::Graph {

namespace {

using ConvertFunction = void (*)(const int16_t*, float*, size_t, double, double);

// Kept free of anything but the arithmetic, so that the compiler turns it into vector instructions. Doubles are only
// multiplied and added, never fused, so every instruction set gives the same values.
[[gnu::always_inline]] inline void ConvertSamples(
    const int16_t* in, float* out, size_t count, double multiplier, double offset) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(static_cast<double>(in[i]) * multiplier + offset);
    }
}

void ConvertPortable(const int16_t* in, float* out, size_t count, double multiplier, double offset) {
    ConvertSamples(in, out, count, multiplier, offset);
}

// The same loop with twice the vector width where the processor has it.
__attribute__((target("avx2"))) void ConvertAvx2(
    const int16_t* in, float* out, size_t count, double multiplier, double offset) {
    ConvertSamples(in, out, count, multiplier, offset);
}

ConvertFunction SelectConvert() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? ConvertAvx2 : ConvertPortable;
}

} // namespace

void AnalogExportTransform::Convert(std::span<const int16_t> samples, std::span<float> values) const {
    if (values.size() != samples.size()) {
        throw std::invalid_argument("AnalogExportTransform: one value per sample");
    }
    static const ConvertFunction convert = SelectConvert();
    convert(samples.data(), values.data(), samples.size(), mMultiplier, mOffset);
}

std::vector<float> AnalogExportTransform::operator()(const std::vector<int16_t>& samples,
                                                     int64_t /*firstSampleNumber*/) const {
    std::vector<float> values(samples.size());
    Convert(samples, values);
    return values;
}

} // namespace Tervan::Graph
