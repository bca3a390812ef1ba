// The calibration filter's five-section IIR cascade over 16-bit samples.
//
// Each variant the processor runs, forced, filters 1 Mi samples per iteration (the state carries on, as in a stream)
// with the front-end correction set of the tests. A variant the processor lacks is skipped with a note. Baselines in
// the same run: memcpy of the samples, and the double-precision reference cascade one sample at a time.
#include "iir_filter/CpuFeatures.h"
#include "iir_filter/SimdFilterKind.h"
#include "iir_filter/Static2By3By5IirFilter_Simd.h"
#include "support/IirCascadeReference.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Times the calibration filter and its two baselines over one shared block of noise. Input builds
// that block on first use, each throughput benchmark reads it into an output buffer of its own,
// and Processed turns the iteration count into sample and byte rates once the loop has ended. For
// the filter itself, ProcessorRuns first asks the real processor about a variant, and only then
// does Forcing describe a processor that leads the filter to it. That order matters, because the
// forced flags say nothing about the hardware underneath.
constexpr size_t kSamples = size_t{1} << 20;

const std::vector<int16_t>& Input() {
    static const std::vector<int16_t> samples = [] {
        // The fixed seed gives each benchmark and each run of a build the same samples, so their
        // figures can be compared.
        std::mt19937 random(7);
        // The range lies inside that of int16_t, so the narrowing cast below loses nothing.
        std::uniform_int_distribution<int> noise(-20000, 20000);
        std::vector<int16_t> values(kSamples);
        for (auto& value : values) {
            value = static_cast<int16_t>(noise(random));
        }
        return values;
    }();
    return samples;
}

void Processed(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
    // Each sample counts once, as input: 1,048,576 samples of 2 bytes make 2 MiB per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * sizeof(int16_t)));
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const std::vector<int16_t>& input = Input();
    std::vector<int16_t> output(kSamples);
    for (auto _ : state) {
        std::memcpy(output.data(), input.data(), kSamples * sizeof(int16_t));
        benchmark::DoNotOptimize(output.data());
        // Together with DoNotOptimize on the buffer, this makes the compiler treat the written
        // samples as observed, so it can't drop the copy.
        benchmark::ClobberMemory();
    }
    Processed(state);
}
BENCHMARK(BM_MemcpyBaseline);

void BM_DoubleReference(benchmark::State& state) {
    const std::vector<int16_t>& input = Input();
    std::vector<int16_t> output(kSamples);
    TestSupport::IirCascadeReference reference(TestSupport::CalibrationFilterSets::FrontEndCorrection());
    for (auto _ : state) {
        reference.Run(input.data(), output.data(), kSamples);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}
BENCHMARK(BM_DoubleReference);

CpuFeatures Forcing(SimdFilterKind kind) {
    // Starts from an empty identification instead of the processor's own, then sets the flags by
    // kind: FMA3 gives sse, avx2 and fma3 true and fma4 false, while SSE leaves sse as the only
    // one of the four that is true.
    CpuFeatures features{CpuFeatures::Identification{}};
    features.sse = true;
    features.avx2 = kind != SimdFilterKind::SSE;
    features.fma3 = kind == SimdFilterKind::FMA3;
    features.fma4 = kind == SimdFilterKind::FMA4;
    return features;
}

bool ProcessorRuns(SimdFilterKind kind) {
    const CpuFeatures processor;
    switch (kind) {
        case SimdFilterKind::SSE:
            return processor.sse && processor.sse2;
        case SimdFilterKind::AVX2:
            return processor.avx2;
        case SimdFilterKind::FMA3:
            return processor.avx2 && processor.fma3;
        case SimdFilterKind::FMA4:
            return processor.avx2 && processor.fma4;
        // None has no instructions to check, so it ends at false and would be skipped.
        case SimdFilterKind::None:
            break;
    }
    return false;
}

void BM_Filter(benchmark::State& state, SimdFilterKind kind, bool inPlace) {
    if (!ProcessorRuns(kind)) {
        state.SkipWithError("skipped: this processor lacks the variant's instructions");
        return;
    }
    const TestSupport::CascadeCoefficients set = TestSupport::CalibrationFilterSets::FrontEndCorrection();
    // Built before the loop, so the cost of deriving the block form stays out of the per-sample
    // figure.
    Static2By3By5IirFilter_Simd filter(set.rows, Forcing(kind));
    const std::vector<int16_t>& input = Input();
    // Starts as a copy of the input so that the in-place run has real samples to filter; the other
    // runs need only its size.
    std::vector<int16_t> output(input);
    for (auto _ : state) {
        if (!filter.runFilter(inPlace ? output.data() : input.data(), output.data(), kSamples)) {
            state.SkipWithError("runFilter failed");
            // SkipWithError doesn't leave the function by itself; returning here also avoids
            // reporting rates for a failed run.
            return;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}
BENCHMARK_CAPTURE(BM_Filter, SSE, SimdFilterKind::SSE, false);
BENCHMARK_CAPTURE(BM_Filter, AVX2, SimdFilterKind::AVX2, false);
BENCHMARK_CAPTURE(BM_Filter, FMA3, SimdFilterKind::FMA3, false);
BENCHMARK_CAPTURE(BM_Filter, FMA4, SimdFilterKind::FMA4, false);
BENCHMARK_CAPTURE(BM_Filter, FMA3_InPlace, SimdFilterKind::FMA3, true);

// Building a filter derives its block form: once per stream, never per sample.
void BM_BuildFilter(benchmark::State& state) {
    const TestSupport::CascadeCoefficients set = TestSupport::CalibrationFilterSets::FrontEndCorrection();
    for (auto _ : state) {
        Static2By3By5IirFilter_Simd filter(set.rows);
        // Taking the address keeps the otherwise unused filter from being optimised away. Its
        // destruction is timed as well, since it ends with each iteration.
        benchmark::DoNotOptimize(&filter);
    }
}
BENCHMARK(BM_BuildFilter);

} // namespace
