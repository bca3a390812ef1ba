// The analog calibration filter node end to end: one record of 1 Mi samples per pass, filtered with the front-end
// correction set of the tests (channel 0) by the processor's own variant, the transient dropped at the start of the
// stream. The kernel runs on the benchmark thread; its output is taken from the downstream end of "out" 0.
//
// Counters: the sample vectors (allocations of 4 KiB or more) and the bytes allocated per pass, pipes included (this
// program counts every operator new): a record costs one sample vector, of the output's size.
// Baselines in the same run: memcpy of the samples, the bare filter over them, and the double-precision reference.
#include "analog_calibration_filter/AnalogCalibrationFilter.h"
#include "analog_calibration_filter/AnalogCalibrationFilterState.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/calibration/Calibration.h"
#include "iir_filter/Static2By3By5IirFilter_Simd.h"
#include "support/IirCascadeReference.h"
#include "support/KernelRig.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {

// Anything smaller is not a sample vector of a record this size.
constexpr std::size_t kSampleVectorBytes = 4096;
std::atomic<uint64_t> gSampleVectors{0};
std::atomic<uint64_t> gAllocatedBytes{0};

} // namespace

// Counts, then allocates with malloc, which the library's own operator delete releases with free.
// Not inlined, so that the compiler never pairs the malloc with a caller's operator delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (size >= kSampleVectorBytes) {
        gSampleVectors.fetch_add(1, std::memory_order_relaxed);
    }
    gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

namespace {

using Tervan::Graph::AnalogCalibrationFilter;
using Tervan::Graph::AnalogCalibrationFilterState;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::VectorData;

constexpr size_t kSamples = size_t{1} << 20;
constexpr double kRate = 5e8;
// The set's transient, dropped once at the start of the stream.
constexpr int64_t kImpulseLength = 512;

const std::vector<int16_t>& Input() {
    static const std::vector<int16_t> samples = [] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> noise(-20000, 20000);
        std::vector<int16_t> values(kSamples);
        for (auto& value : values) {
            value = static_cast<int16_t>(noise(random));
        }
        return values;
    }();
    return samples;
}

Tervan::Graph::Calibration FrontEndCalibration() {
    const TestSupport::CascadeCoefficients coefficients = TestSupport::CalibrationFilterSets::FrontEndCorrection();
    Tervan::Graph::CalibrationSet set;
    for (size_t row = 0; row < 5; ++row) {
        set.mDf1SosCoefficients[row] = {coefficients.rows[row][0], coefficients.rows[row][1], coefficients.rows[row][2],
                                        coefficients.rows[row][3], coefficients.rows[row][4]};
    }
    set.mGroupDelay = 6;
    set.mImpulseLength = kImpulseLength;
    Tervan::Graph::Calibration calibration;
    calibration.mCalibrationSets[kRate] = {set};
    return calibration;
}

void Processed(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * sizeof(int16_t)));
}

// A calibration filter kernel with a store, a dock, "out" 0 and a configured stream.
class NodeBench {
public:
    NodeBench()
        : mRig(VelocoreBench::MakeGraphInjector()), mRecord(std::make_shared<const VectorData<int16_t>>(Input())) {
        auto initial = mKernel.GetInitialState();
        initial->mOutputPorts.at("out").mAttachedIndexes = {0};
        auto& state = dynamic_cast<AnalogCalibrationFilterState&>(*initial);
        state.mCalibration = FrontEndCalibration();
        state.mChannel = 0;
        mRig.Initialize(mKernel, std::move(initial));
        mRig.Dock().ConnectInput(PipeReader(mInput), "in", 0);
        mOutput = mRig.Dock().GetOutputReader("out", 0);
        mKernel.StartExecution(mRig.Dispatcher());
        mInput.Push(std::make_shared<const Tervan::Graph::SamplingConfigurationData>(
            Tervan::SamplingConfiguration{kRate, {}}, 0.0));
        mKernel.Execute(mRig.Dispatcher());
        mOutput.Pop();
    }

    // One record through one pass; the number of samples sent.
    size_t Pass() {
        mInput.Push(mRecord);
        mKernel.Execute(mRig.Dispatcher());
        size_t samples = 0;
        while (mOutput.HasData()) {
            const auto record = std::dynamic_pointer_cast<const VectorData<int16_t>>(mOutput.Pop());
            samples += record != nullptr ? record->mData->size() : 0;
        }
        return samples;
    }

private:
    VelocoreBench::KernelRig mRig;
    AnalogCalibrationFilter mKernel;
    PipeWriter mInput;
    PipeReader mOutput;
    std::shared_ptr<const VectorData<int16_t>> mRecord;
};

void BM_NodeFiltersRecordsOf1MiSamples(benchmark::State& state) {
    NodeBench bench;
    bench.Pass(); // the transient is dropped from the first record only
    uint64_t vectors = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t vectorsBefore = gSampleVectors.load(std::memory_order_relaxed);
        const uint64_t bytesBefore = gAllocatedBytes.load(std::memory_order_relaxed);
        if (bench.Pass() != kSamples) {
            state.SkipWithError("unexpected output size");
            return;
        }
        vectors += gSampleVectors.load(std::memory_order_relaxed) - vectorsBefore;
        bytes += gAllocatedBytes.load(std::memory_order_relaxed) - bytesBefore;
    }
    Processed(state);
    const auto passes = static_cast<double>(state.iterations());
    state.counters["sample vectors/record"] = static_cast<double>(vectors) / passes;
    state.counters["bytes/record"] = static_cast<double>(bytes) / passes;
}
BENCHMARK(BM_NodeFiltersRecordsOf1MiSamples)->Unit(benchmark::kMicrosecond);

void BM_BareFilterBaseline(benchmark::State& state) {
    const TestSupport::CascadeCoefficients coefficients = TestSupport::CalibrationFilterSets::FrontEndCorrection();
    Static2By3By5IirFilter_Simd filter(coefficients.rows);
    std::vector<int16_t> output(kSamples);
    for (auto _ : state) {
        filter.runFilter(Input().data(), output.data(), kSamples);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}
BENCHMARK(BM_BareFilterBaseline)->Unit(benchmark::kMicrosecond);

void BM_DoubleReferenceBaseline(benchmark::State& state) {
    TestSupport::IirCascadeReference reference(TestSupport::CalibrationFilterSets::FrontEndCorrection());
    std::vector<int16_t> output(kSamples);
    for (auto _ : state) {
        reference.Run(Input().data(), output.data(), kSamples);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}
BENCHMARK(BM_DoubleReferenceBaseline)->Unit(benchmark::kMicrosecond);

void BM_MemcpyBaseline(benchmark::State& state) {
    std::vector<int16_t> output(kSamples);
    for (auto _ : state) {
        std::memcpy(output.data(), Input().data(), kSamples * sizeof(int16_t));
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMicrosecond);

} // namespace
