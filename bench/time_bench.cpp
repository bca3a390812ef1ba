// Sample/time conversions of the sampling configuration, beside the bare floating-point arithmetic they stand on.

#include "tervan_base/time/SamplingConfiguration.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

namespace {

// Shared by every benchmark here and never modified, so the conversions all run at the same rate
// and from the same zero time.
const Tervan::SamplingConfiguration kConfiguration{500e6, Tervan::GraphTime::FromParts({1700000000123, 0.25})};

void BM_SampleToTime(benchmark::State& state) {
    int64_t sample = 123456789;
    for (auto _ : state) {
        // Makes the compiler treat the sample as unknown, so it can't work the conversion out
        // ahead of the loop.
        benchmark::DoNotOptimize(sample);
        Tervan::GraphTime time = kConfiguration.SampleToTime(sample);
        benchmark::DoNotOptimize(time);
        ++sample;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TimeToSample(benchmark::State& state) {
    // Converted once before timing starts, so the loop measures only the way back to a sample.
    Tervan::GraphTime time = kConfiguration.SampleToTime(123456789);
    for (auto _ : state) {
        benchmark::DoNotOptimize(time);
        int64_t sample = kConfiguration.TimeToSample(time);
        benchmark::DoNotOptimize(sample);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AddSamples(benchmark::State& state) {
    Tervan::GraphTime time = kConfiguration.mSampleZeroTime;
    for (auto _ : state) {
        // The time is never reset: each pass adds 16384 samples, 32.768 microseconds at 500e6
        // samples per second, to the previous result.
        time.AddSamples(16384, kConfiguration.mSampleRate);
        benchmark::DoNotOptimize(time);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RangeRoundTrip(benchmark::State& state) {
    Tervan::SampleInterval interval{1000, 1000000};
    for (auto _ : state) {
        benchmark::DoNotOptimize(interval);
        const Tervan::TimeRange range = kConfiguration.SampleRangeToTimeRange(interval);
        // The result is the next pass's input, so the passes form a dependent chain and any
        // rounding difference would carry forward.
        interval = kConfiguration.TimeRangeToSampleRange(range);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Baseline: the same arithmetic on plain doubles (divide, scale, split; difference, scale, round).
void BM_BareArithmetic(benchmark::State& state) {
    int64_t sample = 123456789;
    const double rate = kConfiguration.mSampleRate;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample);
        double whole = 0.0;
        // Sample 123456789 gives 246.913578, split into 246 and 0.913578; the next line joins them
        // and rounds back to a sample. One pass thus covers both directions.
        const double fraction = std::modf((static_cast<double>(sample) / rate) * 1000.0, &whole);
        int64_t back = std::llround(((whole + fraction) / 1000.0) * rate);
        benchmark::DoNotOptimize(back);
        ++sample;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_SampleToTime);
BENCHMARK(BM_TimeToSample);
BENCHMARK(BM_AddSamples);
BENCHMARK(BM_RangeRoundTrip);
BENCHMARK(BM_BareArithmetic);

} // namespace
