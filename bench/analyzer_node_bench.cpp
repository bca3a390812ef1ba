// The analyzer host node's data paths.
//
// Channel walk, as a plug-in makes it: through AnalyzerChannelData, across the libAnalyzer boundary, over a store of
// 10^9 samples in chunks of 1 Mi samples with a transition every 1000 and every 10 samples, in edges per second: one
// walk with AdvanceToNextEdge, one with GetSampleOfNextEdge and Advance. Baselines in the same run: a plain decode of
// the same stored run-length bytes, header by header, one edge per run (what reading the data costs at least), and a
// call across the boundary that does no work (what each call costs at least, in calls per second). Also
// the channel called directly, the bare reader's edge search, the walk as first described (a new reader for every
// step), and the cost of taking a reader from the store.
//
// Render requests (bubbles and markers of one channel, 4,000 pixels wide) over 10^6 frames of 10 samples: all of them
// in view; a zoomed-in view of single bubbles with their texts; and a view whose first frame starts 10^9 pixels to its
// left, with a frame far left of the view beyond an empty stretch. A view of 100 pixels near the start of 10^6 and of
// 10^7 frames that touch: its time follows the view, the frames after it adding only to the depth (and the cache
// misses) of the results' binary searches. Baseline in the same run: one bare frame search per pixel column.
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer_node/AnalyzerResultRenderer.h"
#include "analyzer_node/DigitalChannelData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "support/SampleChunks.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Tervan::Graph::DigitalChannelData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::DigitalStoreApi;
using Reader = DigitalDataCollection::Reader;
namespace Levels = Tervan::Digital::BitState_impl;

constexpr int64_t kStoreSamples = 1'000'000'000;
// Edges walked per iteration.
constexpr int64_t kEdgesPerIteration = 1'000'000;

// A store of kStoreSamples (rounded up to whole chunks) with a transition every `spacing` samples: one chunk of runs
// of `spacing` samples, appended again and again.
const std::shared_ptr<const DigitalStoreApi>& StoreWithSpacing(uint64_t spacing) {
    static std::map<uint64_t, std::shared_ptr<const DigitalStoreApi>> stores;
    auto& store = stores[spacing];
    if (store == nullptr) {
        const uint64_t chunkSamples = VelocoreBench::kChunkSamples;
        std::vector<uint64_t> runs(chunkSamples / spacing, spacing);
        runs.back() += chunkSamples % spacing;
        // An even number of runs ends the chunk at its starting level, so chunk boundaries add a transition.
        const auto chunk = VelocoreBench::DigitalChunkOfRuns(Levels::Low, runs, 1'000'000);
        DigitalDataCollection collection(DigitalDataCollection::Configuration{});
        collection.SetSamplingConfiguration(Tervan::SamplingConfiguration{1e6, {}});
        VelocoreBench::AppendRepeatedly(collection, chunk, VelocoreBench::ChunksFor(kStoreSamples));
        store = std::make_shared<const DigitalStoreApi>(collection);
    }
    return store;
}

// The runs of one chunk's encoded bytes, decoded header by header with one edge counted per run; `samples` grows by
// the samples they hold. The stores here hold runs only. Kept as it is: the baseline of the walks below.
uint64_t PlainDecode(const uint8_t* data, uint64_t size, uint64_t& samples) {
    uint64_t runs = 0;
    for (uint64_t i = 0; i < size; ++runs) {
        const uint8_t header = data[i++];
        uint64_t value = header & 0x3F;
        if ((header & 0x40) != 0) {
            uint8_t next;
            do {
                next = data[i++];
                value = (value << 7) | (next & 0x7F);
            } while ((next & 0x80) != 0);
        }
        samples += value + 1;
    }
    return runs;
}

const Tervan::Digital::ByteArray& ChunkBytes(const Reader& reader, uint64_t chunkIndex) {
    return reader.GetChunk(chunkIndex).mData->GetSampleSequence()->GetBytes();
}

// Baseline: the store's chunks decoded one after the other, from the first again after the last.
void BM_PlainDecode(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    const Reader reader = store->GetReader();
    const uint64_t chunks = VelocoreBench::ChunksFor(kStoreSamples);
    uint64_t chunk = 0;
    uint64_t samples = 0;
    int64_t edges = 0;
    for (auto _ : state) {
        int64_t decoded = 0;
        while (decoded < kEdgesPerIteration) {
            const auto& bytes = ChunkBytes(reader, chunk);
            decoded += static_cast<int64_t>(PlainDecode(bytes.Data(), bytes.Size(), samples));
            chunk = chunk + 1 == chunks ? 0 : chunk + 1;
        }
        edges += decoded;
        benchmark::DoNotOptimize(samples);
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_PlainDecode)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// The transitions of a store whose chunks hold runs only: within each chunk one fewer than its runs, and one at each
// chunk boundary where the level changes.
int64_t TransitionsIn(const DigitalStoreApi& store) {
    const Reader reader = store.GetReader();
    const uint64_t chunks = VelocoreBench::ChunksFor(kStoreSamples);
    int64_t transitions = 0;
    int lastLevel = -1;
    for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
        const auto& sequence = *reader.GetChunk(chunk).mData->GetSampleSequence();
        uint64_t samples = 0;
        const uint64_t runs = PlainDecode(sequence.GetBytes().Data(), sequence.GetBytes().Size(), samples);
        const int firstLevel = static_cast<int>(sequence.GetSeekIndex().front().mLevel);
        transitions += static_cast<int64_t>(runs) - 1 + (lastLevel >= 0 && lastLevel != firstLevel ? 1 : 0);
        lastLevel = firstLevel ^ static_cast<int>((runs - 1) & 1U);
    }
    return transitions;
}

// A plug-in's channel over a store, walked from its first sample again once every transition has been passed.
class PluginWalk {
public:
    explicit PluginWalk(std::shared_ptr<const DigitalStoreApi> store)
        : mStore(std::move(store)), mTransitions(TransitionsIn(*mStore)) {
        Restart();
    }

    AnalyzerChannelData& Channel() { return *mChannel; }
    // Counts one transition passed; true when the walk starts again.
    bool Passed() {
        if (--mLeft > 0) {
            return false;
        }
        Restart();
        return true;
    }

private:
    void Restart() {
        mChannel.reset();
        mData = std::make_unique<DigitalChannelData>(mStore);
        mChannel.emplace(mData.get(), mData->GetWindow());
        mLeft = mTransitions;
    }

    std::shared_ptr<const DigitalStoreApi> mStore;
    int64_t mTransitions;
    int64_t mLeft = 0;
    std::unique_ptr<DigitalChannelData> mData;
    std::optional<AnalyzerChannelData> mChannel;
};

// Baseline: a call across the boundary that does no work (a channel's minimum pulse width, always 0), the least each
// call of the walks below costs.
void BM_PluginCallFloor(benchmark::State& state) {
    PluginWalk walk(StoreWithSpacing(1000));
    U64 sum = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            sum += walk.Channel().GetMinimumPulseWidthSoFar();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kEdgesPerIteration);
}
BENCHMARK(BM_PluginCallFloor)->Unit(benchmark::kMillisecond);

// A plug-in's walk from edge to edge.
void BM_PluginAdvanceToNextEdge(benchmark::State& state) {
    PluginWalk walk(StoreWithSpacing(static_cast<uint64_t>(state.range(0))));
    int64_t edges = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            walk.Channel().AdvanceToNextEdge();
            walk.Passed();
        }
        edges += kEdgesPerIteration;
        benchmark::DoNotOptimize(walk.Channel().GetSampleNumber());
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_PluginAdvanceToNextEdge)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// A plug-in's walk that looks ahead to the next edge and advances by the samples up to it.
void BM_PluginNextEdgeAndAdvance(benchmark::State& state) {
    PluginWalk walk(StoreWithSpacing(static_cast<uint64_t>(state.range(0))));
    U64 position = walk.Channel().GetSampleNumber();
    int64_t edges = 0;
    U32 crossed = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            const U64 next = walk.Channel().GetSampleOfNextEdge();
            crossed += walk.Channel().Advance(static_cast<U32>(next - position));
            position = next;
            if (walk.Passed()) {
                position = walk.Channel().GetSampleNumber();
            }
        }
        edges += kEdgesPerIteration;
        benchmark::DoNotOptimize(crossed);
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_PluginNextEdgeAndAdvance)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ChannelAdvanceToNextEdge(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    auto channel = std::make_unique<DigitalChannelData>(store);
    int64_t edges = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            if (!channel->DoMoreTransitionsExistInCurrentData()) {
                channel = std::make_unique<DigitalChannelData>(store);
            }
            channel->AdvanceToNextEdge();
        }
        edges += kEdgesPerIteration;
        benchmark::DoNotOptimize(channel->GetSampleNumber());
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_ChannelAdvanceToNextEdge)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// The walk a plug-in typically makes: look at the level, ask for the next edge, move there.
void BM_ChannelEdgeLoopWithLookAhead(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    auto channel = std::make_unique<DigitalChannelData>(store);
    int64_t edges = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            if (!channel->DoMoreTransitionsExistInCurrentData()) {
                channel = std::make_unique<DigitalChannelData>(store);
            }
            benchmark::DoNotOptimize(channel->GetBitState());
            benchmark::DoNotOptimize(channel->GetSampleOfNextEdge());
            channel->AdvanceToNextEdge();
        }
        edges += kEdgesPerIteration;
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_ChannelEdgeLoopWithLookAhead)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// Baseline: the reader's own edge search, one reader for the whole walk.
void BM_BareReaderFindNextEdge(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    Reader reader = store->GetReader();
    Reader::Iterator position = reader.Begin();
    const Reader::Iterator end = reader.End();
    int64_t edges = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdgesPerIteration; ++i) {
            position = Reader::FindNextEdge(position, end, DigitalDataCollection::EdgeType::Either);
            if (position == end) {
                position = reader.Begin();
            }
        }
        edges += kEdgesPerIteration;
        benchmark::DoNotOptimize(position.GetSampleNumber());
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_BareReaderFindNextEdge)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// Reference: a new reader for every step, as the walk was first described.
void BM_NewReaderPerEdge(benchmark::State& state) {
    const auto& store = StoreWithSpacing(static_cast<uint64_t>(state.range(0)));
    int64_t position = 0;
    int64_t edges = 0;
    constexpr int64_t kEdges = 10'000;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEdges; ++i) {
            Reader reader = store->GetReader();
            const Reader::Iterator end = reader.End();
            const Reader::Iterator next =
                Reader::FindNextEdge(reader.IteratorAt(position), end, DigitalDataCollection::EdgeType::Either);
            position = next == end ? 0 : next.GetSampleNumber();
        }
        edges += kEdges;
    }
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_NewReaderPerEdge)->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond);

// Taking (and releasing) a reader of the store of 10^9 samples.
void BM_TakeReader(benchmark::State& state) {
    const auto& store = StoreWithSpacing(1000);
    for (auto _ : state) {
        Reader reader = store->GetReader();
        benchmark::DoNotOptimize(reader.GetSampleInterval());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeReader);

// ---- Render requests

constexpr uint32_t kWidthPx = 4000;
constexpr int64_t kFrames = 1'000'000;
// Frames of 10 samples, one every 20.
constexpr int64_t kFrameSamples = 10;
constexpr int64_t kFramePeriod = 20;
constexpr double kRate = 1e6;

class BenchResults : public AnalyzerResults {
public:
    void BuildBubbleText(U64 frameIndex, Channel&, DisplayBase) override {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llX", frameIndex);
        AddResultString(text);
        AddResultString("frame", text);
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64, DisplayBase) override {}
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}

    void Add(S64 first, S64 last) {
        Frame frame;
        frame.mStartingSampleInclusive = first;
        frame.mEndingSampleInclusive = last;
        AddFrame(frame);
    }
};

const Channel kBenchChannel(0, 0, ChannelDataType::Digital);

// `before` frames first, then kFrames frames of kFrameSamples, one every kFramePeriod from sample 0, with a marker at
// each 100th.
std::unique_ptr<BenchResults> FramesInView(const std::vector<std::pair<S64, S64>>& before = {}) {
    auto results = std::make_unique<BenchResults>();
    results->AddChannelBubblesWillAppearOn(kBenchChannel);
    for (const auto& [first, last] : before) {
        results->Add(first, last);
    }
    Channel channel = kBenchChannel;
    for (int64_t i = 0; i < kFrames; ++i) {
        results->Add(i * kFramePeriod, i * kFramePeriod + kFrameSamples - 1);
        if (i % 100 == 0) {
            results->AddMarker(static_cast<U64>(i * kFramePeriod), AnalyzerResults::MarkerType::Dot, channel);
        }
    }
    return results;
}

Tervan::Graph::LegacyAnalyzer::RenderRequestData RequestOver(double firstSample, double samples) {
    Tervan::Graph::LegacyAnalyzer::RenderRequestData request;
    request.mWidthPx = kWidthPx;
    request.mLeftEdgeTime = Tervan::GraphTime(firstSample / kRate);
    request.mSecondsPerPx = samples / kRate / kWidthPx;
    request.mChannels = {0};
    return request;
}

void Render(benchmark::State& state,
            BenchResults& results,
            const Tervan::Graph::LegacyAnalyzer::RenderRequestData& request) {
    const Tervan::Graph::SampleTimeBase timeBase(Tervan::SamplingConfiguration{kRate, {}});
    size_t bubbles = 0;
    for (auto _ : state) {
        const auto result = Tervan::Graph::AnalyzerResultRenderer(results, timeBase, request, 1).Render();
        bubbles = result->mProtocolBubbles.empty() ? 0 : result->mProtocolBubbles.begin()->second.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["bubbles"] = static_cast<double>(bubbles);
}

void BM_RenderAllFramesInView(benchmark::State& state) {
    static const auto results = FramesInView();
    Render(state, *results, RequestOver(0, kFrames * kFramePeriod));
}
BENCHMARK(BM_RenderAllFramesInView)->Unit(benchmark::kMillisecond);

void BM_RenderZoomedInWithTexts(benchmark::State& state) {
    static const auto results = FramesInView();
    // 200 frames across 4,000 pixels: 10 pixels each and 10 between them, every one a bubble of its own.
    Render(state, *results, RequestOver(5'000'000, 200 * kFramePeriod));
}
BENCHMARK(BM_RenderZoomedInWithTexts)->Unit(benchmark::kMillisecond);

void BM_RenderFirstFrameFarLeft(benchmark::State& state) {
    // The view shows 10^6 frames at 5,000 samples per pixel; a frame from 10^9 pixels left of it reaches into it, and
    // a short frame lies 5 * 10^8 pixels left of it, alone.
    constexpr S64 kPixel = kFrames * kFramePeriod / kWidthPx;
    static const auto results =
        FramesInView({{-500'000'000 * kPixel, -500'000'000 * kPixel + 1}, {-1'000'000'000 * kPixel, -1}});
    Render(state, *results, RequestOver(0, kFrames * kFramePeriod));
}
BENCHMARK(BM_RenderFirstFrameFarLeft)->Unit(benchmark::kMillisecond);

// Frames that touch (each 10 samples, the next beginning at the sample after), about a pixel wide in a view of 100
// pixels near the start of the results, minimum width 2 and gap 0 or 1: the render's time follows the view, not the
// number of frames after it, but for the depth of the results' searches (the argument: 10^6 or 10^7 frames).
void BM_RenderTouchingFramesNearTheStart(benchmark::State& state) {
    static std::map<int64_t, std::unique_ptr<BenchResults>> captures;
    auto& results = captures[state.range(0)];
    if (results == nullptr) {
        results = std::make_unique<BenchResults>();
        results->AddChannelBubblesWillAppearOn(kBenchChannel);
        for (int64_t i = 0; i < state.range(0); ++i) {
            results->Add(i * kFrameSamples, i * kFrameSamples + kFrameSamples - 1);
        }
    }
    Tervan::Graph::LegacyAnalyzer::RenderRequestData request;
    request.mWidthPx = 100;
    // Half a frame past frame 100: each frame lies in two pixels, the next beginning in the last pixel of the one before.
    request.mLeftEdgeTime = Tervan::GraphTime(1005 / kRate);
    request.mSecondsPerPx = kFrameSamples / kRate;
    request.mMinimumBubbleWidth = 2;
    request.mMinimumBubbleGap = static_cast<int32_t>(state.range(1));
    request.mChannels = {0};
    Render(state, *results, request);
}
BENCHMARK(BM_RenderTouchingFramesNearTheStart)
    ->ArgsProduct({{1'000'000, 10'000'000}, {0, 1}})
    ->ArgNames({"frames", "gap"})
    ->Unit(benchmark::kMicrosecond);

// Baseline: one frame search per pixel column of the view of all frames.
void BM_BareFramesInRangePerColumn(benchmark::State& state) {
    static const auto results = FramesInView();
    constexpr S64 kSamplesPerColumn = kFrames * kFramePeriod / kWidthPx;
    for (auto _ : state) {
        U64 first = 0;
        U64 last = 0;
        for (S64 column = 0; column < kWidthPx; ++column) {
            benchmark::DoNotOptimize(
                results->GetFramesInRange(column * kSamplesPerColumn, (column + 1) * kSamplesPerColumn, &first, &last));
        }
    }
}
BENCHMARK(BM_BareFramesInRangePerColumn)->Unit(benchmark::kMillisecond);

} // namespace
