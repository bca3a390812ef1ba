// The analog and digital renderers answering render requests of 1,920 pixels.
//
// Each renderer kernel runs on the benchmark thread: a request is pushed into its input pipe, one pass answers it and
// the result is popped from its output, so a figure is the whole answer to one request (reader snapshot, the
// drawing, the result record, the pipes) without task pool wake-ups.
//
// Stores are collections of 1 Mi-sample chunks at 1 MHz. Analog min/max lines over stores of 10^6, 10^8 and 10^10
// samples, with the plot spanning the whole store or 100 chunks of it, read distinct chunks: every chunk up to 10^8
// samples, then a pool of 256 (about 580 MiB with their pyramids, far more than the last-level cache) cycled, so
// that the figure includes the cold reads of a long capture. The other stores append one shared chunk object again
// and again. Analog sample and spline strips at 10, 1, 0.5 and 0.1 samples per pixel. Digital: a quiet channel (one
// run per chunk) and one toggling on every sample, the plot spanning 1, 100 or 1,000 chunks.
// Baselines in the same run: the reader's bare column query that the min/max lines are made of, one bare pyramid
// query from each column edge (the least an exact answer reads), and 1,920 bare positionings of a digital reader,
// which a transition search per pixel cannot do without.
#include "graph/engine/Api.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/render/AnalogRenderData.h"
#include "graph/records/render/DigitalRenderData.h"
#include "graph/records/render/RenderRequestData.h"
#include "graph/state/NodeState.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/MinMax.h"
#include "signal_views/AnalogRenderer.h"
#include "signal_views/DigitalRenderer.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "support/KernelRig.h"
#include "support/SampleChunks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogDataCollection;
using Tervan::Graph::AnalogRenderData;
using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::DigitalRenderData;
using Tervan::Graph::RenderRequestData;

using VelocoreBench::ChunksFor;
using VelocoreBench::kChunkSamples;

constexpr uint64_t kWidthPx = 1920;
constexpr double kSampleRate = 1e6;
const GraphTime kZero = GraphTime::FromParts({1700000000000, 0.0});

GraphTime TimeOf(int64_t sample) {
    return SamplingConfiguration::SampleToTime(sample, kZero, kSampleRate);
}

// A renderer kernel with "in" and "out" 0 connected and a store interface, started; answers on the calling thread.
class DirectRenderer {
public:
    DirectRenderer(std::unique_ptr<Tervan::Graph::Kernel> kernel, std::unique_ptr<Tervan::Graph::Api> api)
        : mRig(VelocoreBench::MakeGraphInjector()), mKernel(std::move(kernel)) {
        auto state = mKernel->GetInitialState();
        state->mInputPorts.at("in").mAttachedIndexes = {0};
        state->mOutputPorts.at("out").mAttachedIndexes = {0};
        mRig.Initialize(*mKernel, std::move(state));
        mRig.Dock().ConnectInput(Tervan::Graph::PipeReader(mRequests), "in", 0);
        mKernel->SetApi(std::move(api), 0);
        if (!mKernel->IsValid(mRig.Dispatcher())) {
            throw std::logic_error("renderer not ready");
        }
        mKernel->StartExecution(mRig.Dispatcher());
        mResults = mRig.Dock().GetOutputReader("out", 0);
    }

    ~DirectRenderer() { mKernel.reset(); }

    std::shared_ptr<const Tervan::Graph::Data> Answer(const std::shared_ptr<const RenderRequestData>& request) {
        mRequests.Push(request);
        mKernel->Execute(mRig.Dispatcher());
        return mResults.Pop();
    }

private:
    VelocoreBench::KernelRig mRig;
    Tervan::Graph::PipeWriter mRequests;
    Tervan::Graph::PipeReader mResults;
    std::unique_ptr<Tervan::Graph::Kernel> mKernel;
};

AnalogDataCollection AnalogCollectionOf(int64_t samples) {
    return VelocoreBench::AnalogCollectionOf(samples, {kSampleRate, kZero});
}

// Distinct chunks up to this many, then cycled.
constexpr int64_t kDistinctChunkPool = 256;

AnalogDataCollection DistinctAnalogCollectionOf(int64_t samples) {
    return VelocoreBench::DistinctAnalogCollectionOf(samples, {kSampleRate, kZero}, kDistinctChunkPool);
}

// 1 Mi samples, packed: all low (one run), or toggling on every sample.
std::shared_ptr<const DigitalData> DigitalChunk(bool toggling) {
    const std::vector<uint8_t> bytes(static_cast<size_t>(kChunkSamples / 8), toggling ? uint8_t{0x55} : uint8_t{0});
    return std::make_shared<const DigitalData>(bytes.data(), bytes.data() + bytes.size(), 1000000, 1);
}

DigitalDataCollection DigitalCollectionOf(int64_t chunks, bool toggling) {
    static const auto quiet = DigitalChunk(false);
    static const auto dense = DigitalChunk(true);
    DigitalDataCollection collection({});
    collection.SetSamplingConfiguration({kSampleRate, kZero});
    VelocoreBench::AppendRepeatedly(collection, toggling ? dense : quiet, chunks);
    return collection;
}

// A plot of 1,920 pixels over `samples` samples from `first` on.
std::shared_ptr<const RenderRequestData> RequestOver(int64_t first, int64_t samples) {
    return std::make_shared<const RenderRequestData>(
        1, kWidthPx, TimeOf(first), static_cast<double>(samples) / kSampleRate / static_cast<double>(kWidthPx));
}

void ReportChunks(benchmark::State& state, int64_t chunksTouched) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(chunksTouched);
    state.counters["per_chunk"] = benchmark::Counter(iterations * static_cast<double>(chunksTouched),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidthPx));
}

// Arg 0: samples stored; arg 1: chunks the plot spans (0: the whole store).
void BM_AnalogMinMaxLines(benchmark::State& state) {
    const int64_t stored = state.range(0);
    const int64_t chunks = state.range(1) == 0 ? ChunksFor(stored) : state.range(1);
    const int64_t spanned = std::min(stored, chunks * kChunkSamples);
    DirectRenderer renderer(std::make_unique<Tervan::Graph::AnalogRenderer>(),
                            std::make_unique<Tervan::Graph::AnalogStoreApi>(DistinctAnalogCollectionOf(stored)));
    // A part of the store starts one chunk in.
    const int64_t first = state.range(1) == 0 ? 0 : kChunkSamples;
    const auto request = RequestOver(first, spanned);
    const auto check = std::static_pointer_cast<const AnalogRenderData>(renderer.Answer(request));
    if (check->mLines.size() + 1 < kWidthPx) {
        state.SkipWithError("the plot was not drawn as min/max lines");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(renderer.Answer(request).get());
    }
    ReportChunks(state, ChunksFor(spanned));
}
BENCHMARK(BM_AnalogMinMaxLines)
    ->Args({1000000, 0})
    ->Args({100000000, 0})
    ->Args({10000000000, 100})
    ->Args({10000000000, 0})
    ->Unit(benchmark::kMicrosecond);

// Baseline: the reader's column query alone over the same whole-store spans of the same distinct chunks.
void BM_BareMinMaxColumns(benchmark::State& state) {
    const int64_t stored = state.range(0);
    const auto collection = DistinctAnalogCollectionOf(stored);
    const auto reader = collection.GetReader();
    const double secondsPerColumn = static_cast<double>(stored) / kSampleRate / static_cast<double>(kWidthPx);
    for (auto _ : state) {
        auto columns = reader.GetMinMaxColumns(kZero, kWidthPx, secondsPerColumn);
        benchmark::DoNotOptimize(columns.data());
    }
    ReportChunks(state, ChunksFor(stored));
}
BENCHMARK(BM_BareMinMaxColumns)->Arg(1000000)->Arg(100000000)->Arg(10000000000)->Unit(benchmark::kMicrosecond);

// Baseline: the least an exact answer reads, one bare pyramid query from each column edge to the end of the chunk
// holding it, over the chunks of the same whole-store spans.
void BM_BareColumnEdgeQueries(benchmark::State& state) {
    const int64_t stored = state.range(0);
    const auto collection = DistinctAnalogCollectionOf(stored);
    const auto reader = collection.GetReader();
    std::vector<std::pair<const AnalogData*, int64_t>> edges;
    for (uint64_t column = 0; column < kWidthPx; ++column) {
        const int64_t sample = static_cast<int64_t>(column) * stored / static_cast<int64_t>(kWidthPx);
        const auto chunk = reader.GetChunk(static_cast<uint64_t>(sample / kChunkSamples));
        edges.emplace_back(chunk.mData.get(), sample - chunk.mFirstSample);
    }
    for (auto _ : state) {
        Tervan::Graph::MinMax total;
        for (const auto& [chunk, offset] : edges) {
            total.Merge(chunk->GetMinMax({offset, kChunkSamples}));
        }
        benchmark::DoNotOptimize(total);
    }
    ReportChunks(state, ChunksFor(stored));
}
BENCHMARK(BM_BareColumnEdgeQueries)->Arg(1000000)->Arg(100000000)->Arg(10000000000)->Unit(benchmark::kMicrosecond);

// Arg: samples per pixel times 10 (100, 10: sample strips; 5, 1: spline strips), over a 10^8-sample store, the plot
// crossing a chunk boundary.
void BM_AnalogStrips(benchmark::State& state) {
    const double samplesPerPx = static_cast<double>(state.range(0)) / 10.0;
    DirectRenderer renderer(std::make_unique<Tervan::Graph::AnalogRenderer>(),
                            std::make_unique<Tervan::Graph::AnalogStoreApi>(AnalogCollectionOf(100000000)));
    const auto spanned = static_cast<int64_t>(samplesPerPx * static_cast<double>(kWidthPx));
    const auto request = RequestOver(10 * kChunkSamples - spanned / 2, spanned);
    const auto check = std::static_pointer_cast<const AnalogRenderData>(renderer.Answer(request));
    if (check->mLineStrip.size() < 3 || !check->mLines.empty()) {
        state.SkipWithError("the plot was not drawn as a strip");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(renderer.Answer(request).get());
    }
    state.counters["points"] = static_cast<double>(check->mLineStrip.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidthPx));
}
BENCHMARK(BM_AnalogStrips)->Arg(100)->Arg(10)->Arg(5)->Arg(1)->Unit(benchmark::kMicrosecond);

// Arg 0: 1 for the channel toggling on every sample, 0 for the quiet one; arg 1: chunks the plot spans, from the
// first sample on. The store holds one chunk more.
void BM_DigitalRender(benchmark::State& state) {
    const bool toggling = state.range(0) != 0;
    const int64_t chunks = state.range(1);
    DirectRenderer renderer(
        std::make_unique<Tervan::Graph::DigitalRenderer>(),
        std::make_unique<Tervan::Graph::DigitalStoreApi>(DigitalCollectionOf(chunks + 1, toggling)));
    const auto request = RequestOver(0, chunks * kChunkSamples);
    const auto check = std::static_pointer_cast<const DigitalRenderData>(renderer.Answer(request));
    uint64_t drawn = 0;
    for (const auto& primitive : check->mDigitalPrimitives) {
        drawn += primitive.mWidthPx;
    }
    if (drawn != kWidthPx) {
        state.SkipWithError("not every pixel was drawn");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(renderer.Answer(request).get());
    }
    ReportChunks(state, chunks);
}
BENCHMARK(BM_DigitalRender)
    ->Args({0, 1})
    ->Args({0, 100})
    ->Args({0, 1000})
    ->Args({1, 1})
    ->Args({1, 100})
    ->Args({1, 1000})
    ->Unit(benchmark::kMicrosecond);

// Baseline: positioning a digital reader on each pixel's first sample, over the toggling channel.
void BM_BareDigitalPositionings(benchmark::State& state) {
    const int64_t chunks = state.range(0);
    const auto collection = DigitalCollectionOf(chunks + 1, true);
    const auto reader = collection.GetReader();
    const int64_t step = chunks * kChunkSamples / static_cast<int64_t>(kWidthPx);
    for (auto _ : state) {
        for (int64_t pixel = 0; pixel < static_cast<int64_t>(kWidthPx); ++pixel) {
            auto position = reader.IteratorAt(pixel * step);
            benchmark::DoNotOptimize(*position);
        }
    }
    ReportChunks(state, chunks);
}
BENCHMARK(BM_BareDigitalPositionings)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace
