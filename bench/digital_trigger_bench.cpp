// The digital trigger node keeping up with a live stream.
//
// Channel 0 carries a 1 MHz clock sampled at 100 MS/s (50 samples Low, 50 High), channel 1 stays Low, and the
// settings ask for a rising edge on channel 0 while channel 1 is High: every edge of the clock is found, queued and
// rejected. One chunk of 1 Mi samples per channel reaches the node per pass. After the timed passes a probe chunk
// pair makes channel 1 High at the last rising edge of channel 0's chunk; the lag is how many samples of channel 0
// had arrived beyond that edge when its result left the node (at most one chunk means the search kept up).
// Baseline in the same run: a bare walk over the same chunk's rising edges through a collection reader.
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/trigger/DigitalTriggerResultData.h"
#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "graph/state/NodeState.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "signal_views/DigitalTriggerNode.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "support/KernelRig.h"
#include "support/SampleChunks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::DigitalTriggerNode;
using Tervan::Graph::DigitalTriggerResultData;
using Tervan::Graph::DigitalTriggerSettingsData;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
namespace Levels = Tervan::Digital::BitState_impl;

constexpr int64_t kChunkSamples = int64_t{1} << 20;
constexpr int64_t kPeriod = 100;
constexpr int64_t kHalfPeriod = kPeriod / 2;
constexpr double kSampleRate = 1e8;
// The clock's phase repeats after this many chunks.
constexpr int64_t kClockChunks = 25;

std::shared_ptr<const DigitalData> ChunkOfRuns(Tervan::Digital::BitState firstLevel,
                                               const std::vector<uint64_t>& runs) {
    return VelocoreBench::DigitalChunkOfRuns(firstLevel, runs, 100'000'000);
}

// Chunk `k` of the clock: sample n is High when n mod 100 >= 50.
std::shared_ptr<const DigitalData> ClockChunk(int64_t k) {
    const int64_t first = k * kChunkSamples;
    const int64_t end = first + kChunkSamples;
    std::vector<uint64_t> runs;
    const bool firstHigh = first % kPeriod >= kHalfPeriod;
    for (int64_t n = first; n < end;) {
        const int64_t next = std::min(end, (n / kHalfPeriod + 1) * kHalfPeriod);
        runs.push_back(static_cast<uint64_t>(next - n));
        n = next;
    }
    return ChunkOfRuns(firstHigh ? Levels::High : Levels::Low, runs);
}

// The last rising edge of the clock before `end`.
int64_t LastRiseBefore(int64_t end) {
    const int64_t last = end - 1;
    return last - ((last - kHalfPeriod) % kPeriod + kPeriod) % kPeriod;
}

// A digital trigger kernel with a store, a dock, channels 0 and 1 at 100 MS/s, one output, and armed.
class TriggerBench {
public:
    TriggerBench() : mRig(VelocoreBench::MakeGraphInjector()), mLow(ChunkOfRuns(Levels::Low, {kChunkSamples})) {
        for (int64_t k = 0; k < kClockChunks; ++k) {
            mClock.push_back(ClockChunk(k));
        }
        auto initial = mKernel.GetInitialState();
        initial->mInputPorts.at("in").mAttachedIndexes = {0, 1};
        initial->mInputPorts.at("settings").mAttachedIndexes = {0};
        initial->mOutputPorts.at("out").mAttachedIndexes = {0};
        mRig.Initialize(mKernel, std::move(initial));
        mRig.Dock().ConnectInput(PipeReader(mChannel0), "in", 0);
        mRig.Dock().ConnectInput(PipeReader(mChannel1), "in", 1);
        mRig.Dock().ConnectInput(PipeReader(mSettings), "settings", 0);
        mResults = mRig.Dock().GetOutputReader("out", 0);
        mKernel.StartExecution(mRig.Dispatcher());

        auto settings = std::make_shared<DigitalTriggerSettingsData>();
        settings->mId = 1;
        settings->mEnabled = true;
        DigitalTriggerSettingsData::Edge edge;
        edge.mEdgeChannel = 0;
        edge.mEdgeType = DigitalTriggerSettingsData::EdgeType::Rising;
        edge.mBitStatesRequiredDuringEdge = {{1, DigitalTriggerSettingsData::BitState_impl::High}};
        settings->mTrigger = edge;
        mSettings.Push(std::move(settings));
        const auto configuration = std::make_shared<const Tervan::Graph::SamplingConfigurationData>(
            Tervan::SamplingConfiguration{kSampleRate, {}}, 0.0);
        mChannel0.Push(configuration);
        mChannel1.Push(configuration);
        mKernel.Execute(mRig.Dispatcher());
    }

    // One chunk per channel through one pass; the number of results sent.
    size_t Pass(std::shared_ptr<const DigitalData> channel1) {
        mChannel0.Push(mClock[static_cast<size_t>(mChunks % kClockChunks)]);
        mChannel1.Push(std::move(channel1));
        ++mChunks;
        mKernel.Execute(mRig.Dispatcher());
        size_t results = 0;
        while (mResults.HasData()) {
            mLastResult = std::static_pointer_cast<const DigitalTriggerResultData>(mResults.Pop());
            ++results;
        }
        return results;
    }
    size_t Pass() { return Pass(mLow); }

    // Makes channel 1 High from the last rising edge of the next clock chunk and passes chunks until the result
    // leaves: the samples of channel 0 received beyond that edge by then; -1 when no result or a wrong one came.
    int64_t ProbeLag() {
        const int64_t end = (mChunks + 1) * kChunkSamples;
        const int64_t edge = LastRiseBefore(end);
        const auto highFromEdge = static_cast<uint64_t>(edge - mChunks * kChunkSamples);
        size_t results =
            Pass(ChunkOfRuns(Levels::Low, {highFromEdge, static_cast<uint64_t>(kChunkSamples) - highFromEdge}));
        for (int passes = 0; results == 0 && passes < 1000; ++passes) {
            results = Pass();
        }
        if (results != 1) {
            return -1;
        }
        const Tervan::SamplingConfiguration stream{kSampleRate, {}};
        if (stream.TimeToSample(mLastResult->mTriggerTime) != edge) {
            return -1;
        }
        return mChunks * kChunkSamples - edge;
    }

private:
    VelocoreBench::KernelRig mRig;
    DigitalTriggerNode mKernel;
    PipeWriter mChannel0;
    PipeWriter mChannel1;
    PipeWriter mSettings;
    PipeReader mResults;
    std::vector<std::shared_ptr<const DigitalData>> mClock;
    std::shared_ptr<const DigitalData> mLow;
    int64_t mChunks = 0;
    std::shared_ptr<const DigitalTriggerResultData> mLastResult;
};

void BM_TriggerRejectingEveryClockEdge(benchmark::State& state) {
    TriggerBench bench;
    size_t results = 0;
    for (auto _ : state) {
        results += bench.Pass();
    }
    const auto passes = static_cast<int64_t>(state.iterations());
    // After the timed loop, so the probe is not counted.
    const int64_t lag = bench.ProbeLag();
    if (results != 0 || lag < 0) {
        state.SkipWithError("the search missed or misplaced the probe edge");
        return;
    }
    state.SetItemsProcessed(passes * kChunkSamples);
    state.counters["edges/chunk"] = static_cast<double>(kChunkSamples) / static_cast<double>(kPeriod);
    state.counters["lag_samples"] = static_cast<double>(lag);
    state.counters["lag_chunks"] = static_cast<double>(lag) / static_cast<double>(kChunkSamples);
}
BENCHMARK(BM_TriggerRejectingEveryClockEdge)->Unit(benchmark::kMicrosecond);

void BM_BareEdgeWalk(benchmark::State& state) {
    DigitalDataCollection collection({});
    collection.SetSamplingConfiguration({kSampleRate, {}});
    collection.AddData(ClockChunk(0));
    int64_t edges = 0;
    for (auto _ : state) {
        const auto reader = collection.GetReader();
        auto at = reader.Begin();
        const auto end = reader.End();
        for (;;) {
            at = DigitalDataCollection::Reader::FindNextEdge(at, end, DigitalDataCollection::EdgeType::LowToHigh);
            if (at == end) {
                break;
            }
            ++edges;
        }
        benchmark::DoNotOptimize(edges);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChunkSamples);
}
BENCHMARK(BM_BareEdgeWalk)->Unit(benchmark::kMicrosecond);

} // namespace
