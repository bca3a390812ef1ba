// The first stage of every capture: demultiplexing raw USB bytes into channels, per layout and channel mask, and the
// disaggregator node end to end on 512 KiB transfers. Baseline in the same run: memcpy of the same bytes. Every figure
// is bytes of raw input per second.
//
// The allocator is told to keep the memory it frees, as it does in a long capture once the first blocks have gone
// through: otherwise every 64 MiB block would pay for mapping and first-touching its output anew, which measures the
// kernel's page faults rather than the demultiplexers. A capture's analog samples stay in the stores, though, so there
// every analog output does land on pages the process has never touched: BM_NodeKeepingAnalog measures that case,
// against a copy into memory as fresh.
#include "disaggregator_node/DisaggregatorNode.h"
#include "disaggregator_node/demux/ChannelVectors.h"
#include "disaggregator_node/demux/Demultiplexers.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"

#include "support/KernelRig.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Tervan::Graph::ChannelVectors;
using Tervan::Graph::Data;
using Tervan::Graph::DeviceType;
using Tervan::Graph::DisaggregatorSettingsData;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::Vantix16Settings;
using Tervan::Graph::Vantix4Settings;
using Tervan::Graph::Vantix8Settings;
using Tervan::Graph::VantixSettings;
using Tervan::Graph::VectorData;

const bool kAllocatorKeepsMemory = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
    return true;
}();

constexpr int64_t kSmall = int64_t{1} << 20;
constexpr int64_t kLarge = int64_t{64} << 20;

// Random bytes, cut to a whole number of `unit`-byte units.
const std::vector<uint8_t>& Input(int64_t size, uint32_t unit) {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> all(static_cast<size_t>(kLarge));
        std::mt19937_64 engine(5);
        for (size_t i = 0; i < all.size(); i += 8) {
            const uint64_t word = engine();
            std::memcpy(all.data() + i, &word, 8);
        }
        return all;
    }();
    static std::vector<uint8_t> cut;
    const size_t length = static_cast<size_t>(size) / unit * unit;
    cut.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    return cut;
}

void SetBytes(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
    const auto& in = Input(state.range(0), 1);
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, in.size());
}
BENCHMARK(BM_Memcpy)->Arg(kSmall)->Arg(kLarge);

// memcpy into a freshly allocated, zero-filled vector: what every demultiplexer pays before it writes.
void BM_MemcpyIntoNewVector(benchmark::State& state) {
    const auto& in = Input(state.range(0), 1);
    for (auto _ : state) {
        auto out = std::make_shared<std::vector<uint8_t>>(in.size());
        std::memcpy(out->data(), in.data(), in.size());
        benchmark::DoNotOptimize(out->data());
    }
    SetBytes(state, in.size());
}
BENCHMARK(BM_MemcpyIntoNewVector)->Arg(kSmall)->Arg(kLarge);

template <typename Function>
void RunDemultiplexer(benchmark::State& state, uint32_t unit, const Function& demultiplex) {
    const auto& in = Input(state.range(0), unit);
    for (auto _ : state) {
        ChannelVectors vectors;
        demultiplex(std::span<const uint8_t>(in), vectors);
        benchmark::DoNotOptimize(vectors.mDigital[0]);
    }
    SetBytes(state, in.size());
}

void BM_Vantix8Channels(benchmark::State& state) {
    RunDemultiplexer(state, 8, [](std::span<const uint8_t> block, ChannelVectors& vectors) {
        Tervan::Graph::DemultiplexVantix(block, VantixSettings{}, vectors);
    });
}
BENCHMARK(BM_Vantix8Channels)->Arg(kSmall)->Arg(kLarge);

// range(1): the number of enabled channels, spread over the sixteen.
void BM_Vantix16Channels(benchmark::State& state) {
    Vantix16Settings settings;
    const auto channels = static_cast<uint32_t>(state.range(1));
    for (uint32_t i = 0; i < channels; ++i) {
        settings.mChannelEnabled[i * 16 / channels] = 1;
    }
    RunDemultiplexer(state, 2 * channels, [&](std::span<const uint8_t> block, ChannelVectors& vectors) {
        Tervan::Graph::DemultiplexVantix16(block, settings, vectors);
    });
}
BENCHMARK(BM_Vantix16Channels)->ArgsProduct({{kSmall, kLarge}, {1, 2, 8, 16}});

// range(1): 1 with the analog channel, 0 without.
void BM_Vantix4Channels(benchmark::State& state) {
    const Vantix4Settings settings{1e6, state.range(1) == 0};
    RunDemultiplexer(state, 8, [&](std::span<const uint8_t> block, ChannelVectors& vectors) {
        Tervan::Graph::DemultiplexVantix4(block, settings, vectors);
    });
}
BENCHMARK(BM_Vantix4Channels)->ArgsProduct({{kSmall, kLarge}, {0, 1}});

struct MixedCase {
    const char* mName;
    bool mWide;
    uint32_t mDigital;
    uint32_t mAnalog;
    uint32_t mWordsPerChannel;
    uint32_t mGroupsPerChannel;
};

// Cycles of the device's own mix arithmetic: D2/A1 at 50 MHz digital and 10 MHz analog (Vantix8), D8/A8 at 10 MHz and
// 1 MHz (Vantix8) and at 25 MHz and 2.5 MHz (VantixPro16); the analog-only and digital-only cycles isolate the two
// halves.
constexpr MixedCase kMixedCases[] = {
    {"D2A1", false, 2, 1, 5, 4}, {"D8A8", false, 8, 8, 5, 2},   {"ProD8A8", true, 8, 8, 5, 2},
    {"A1", false, 0, 1, 0, 1},   {"A8", false, 0, 8, 0, 1},     {"ProA8", true, 0, 8, 0, 1},
    {"D8", false, 8, 0, 1, 0},   {"ProD16", true, 16, 0, 1, 0},
};

Vantix8Settings MixedSettings(const MixedCase& mix) {
    Vantix8Settings settings;
    settings.mDigitalWordBytes = mix.mWide ? 4 : 2;
    settings.mAnalogGroupBytes = mix.mWide ? 12 : 6;
    settings.mDigitalWordsPerCycle = mix.mWordsPerChannel;
    settings.mAnalogGroupsPerCycle = mix.mGroupsPerChannel;
    for (uint32_t i = 0; i < mix.mDigital; ++i) {
        settings.mDigitalChannelEnabled[i] = 1;
    }
    for (uint32_t i = 0; i < mix.mAnalog; ++i) {
        settings.mAnalogChannelEnabled[i] = 1;
    }
    return settings;
}

void BM_MixedCycle(benchmark::State& state) {
    const MixedCase& mix = kMixedCases[state.range(1)];
    state.SetLabel(mix.mName);
    const Vantix8Settings settings = MixedSettings(mix);
    RunDemultiplexer(state, static_cast<uint32_t>(settings.GetFullCycleBytes()),
                     [&](std::span<const uint8_t> block, ChannelVectors& vectors) {
                         Tervan::Graph::DemultiplexVantix8(block, settings, vectors);
                     });
}
BENCHMARK(BM_MixedCycle)->ArgsProduct({{kSmall, kLarge}, {0, 1, 2, 3, 4, 5, 6, 7}});

// ---- The node end to end ----

constexpr size_t kTransferBytes = 512 * 1024;
constexpr size_t kTransfers = 64;
// What the simulated Vantix Pro 16 sends at its defaults: its transfers are capped at this size.
constexpr size_t kCappedTransferBytes = 1'638'400;

// A disaggregator kernel with a store, a dock, its input fed by a pipe of the benchmark and every output it sends on
// drained by the benchmark, configured by `settings`.
class NodeBench {
public:
    explicit NodeBench(std::shared_ptr<DisaggregatorSettingsData> settings,
                       size_t transferBytes = kTransferBytes,
                       size_t transfers = kTransfers)
        : mRig(VelocoreBench::MakeGraphInjector()) {
        auto initial = mKernel.GetInitialState();
        initial->mInputPorts.at("in").mAttachedIndexes = {0};
        for (uint64_t channel = 0; channel < 16; ++channel) {
            initial->mOutputPorts.at("digital-out").mAttachedIndexes.push_back(channel);
            initial->mOutputPorts.at("analog-out").mAttachedIndexes.push_back(channel);
        }
        mRig.Initialize(mKernel, std::move(initial));
        mRig.Dock().ConnectInput(PipeReader(mInput), "in", 0);
        for (size_t channel = 0; channel < 16; ++channel) {
            mOutputs.push_back(mRig.Dock().GetOutputReader("digital-out", channel));
            mOutputs.push_back(mRig.Dock().GetOutputReader("analog-out", channel));
        }
        mKernel.StartExecution(mRig.Dispatcher());
        mInput.Push(std::move(settings));
        mKernel.Execute(mRig.Dispatcher());
        Drain();
        // A 512 KiB transfer holds whole units of every layout used here but the D8/A8 and D16/A16 cycles.
        const auto& bytes = Input(static_cast<int64_t>(transferBytes * transfers), 1);
        for (size_t i = 0; i < transfers; ++i) {
            const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(i * transferBytes);
            mTransfers.push_back(std::make_shared<const VectorData<uint8_t>>(
                std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(transferBytes))));
        }
    }

    ~NodeBench() { mKernel.ShutdownExecution(mRig.Dispatcher()); }

    // One transfer through one pass; the records sent. With `kept`, the analog records go there instead of being
    // dropped.
    size_t Pass(std::vector<std::shared_ptr<const Data>>* kept = nullptr) {
        mInput.Push(mTransfers[mNext++ % mTransfers.size()]);
        mKernel.Execute(mRig.Dispatcher());
        return Drain(kept);
    }

private:
    size_t Drain(std::vector<std::shared_ptr<const Data>>* kept = nullptr) {
        size_t records = 0;
        for (size_t i = 0; i < mOutputs.size(); ++i) {
            // Digital and analog outputs alternate, digital first.
            const bool analog = i % 2 == 1;
            while (mOutputs[i].HasData()) {
                auto record = mOutputs[i].Pop();
                benchmark::DoNotOptimize(record);
                if (kept != nullptr && analog) {
                    kept->push_back(std::move(record));
                }
                ++records;
            }
        }
        return records;
    }

    VelocoreBench::KernelRig mRig;
    Tervan::Graph::DisaggregatorNode mKernel;
    PipeWriter mInput;
    std::vector<PipeReader> mOutputs;
    std::vector<std::shared_ptr<const VectorData<uint8_t>>> mTransfers;
    size_t mNext = 0;
};

// The layout NodeSettings gives for the Vantix Pro 16's defaults.
constexpr int64_t kProDefaults = 3;

std::shared_ptr<DisaggregatorSettingsData> NodeSettings(int64_t layout) {
    auto settings = std::make_shared<DisaggregatorSettingsData>();
    for (auto& configuration : settings->mDigitalSamplingConfigurations) {
        configuration.mSampleRate = 1e8;
    }
    for (auto& configuration : settings->mAnalogSamplingConfigurations) {
        configuration.mSampleRate = 1e7;
    }
    switch (layout) {
        case 0:
            settings->mDeviceType = DeviceType::Vantix;
            settings->mModelSettings = VantixSettings{1e8};
            break;
        case 1: {
            settings->mDeviceType = DeviceType::Vantix16;
            Vantix16Settings format;
            format.mChannelEnabled.fill(1);
            settings->mModelSettings = format;
            break;
        }
        case 2:
            settings->mDeviceType = DeviceType::VantixPro16;
            // The D8/A8 cycle of 352 bytes does not divide 512 KiB: transfers then split units at their ends.
            settings->mModelSettings = MixedSettings(kMixedCases[2]);
            break;
        default:
            // The Vantix Pro 16's defaults: 16 digital channels at 25 MHz, 16 analog at 12.5 MHz, a cycle of 448 bytes.
            settings->mDeviceType = DeviceType::VantixPro16;
            settings->mModelSettings = MixedSettings({"ProD16A16", true, 16, 16, 1, 2});
            break;
    }
    return settings;
}

// range(0): 0 the Vantix, 1 the Vantix16 with all sixteen channels, 2 the VantixPro16 at D8/A8.
void BM_NodeEndToEnd(benchmark::State& state) {
    static const char* const kLabels[] = {"Vantix", "Vantix16x16", "ProD8A8"};
    state.SetLabel(kLabels[state.range(0)]);
    NodeBench bench(NodeSettings(state.range(0)));
    size_t records = 0;
    for (auto _ : state) {
        records += bench.Pass();
    }
    benchmark::DoNotOptimize(records);
    SetBytes(state, kTransferBytes);
}
BENCHMARK(BM_NodeEndToEnd)->Arg(0)->Arg(1)->Arg(2);

// Passes over the transfers a Vantix Pro 16 sends at its defaults, keeping every analog record as the stores do, so
// that each lands on fresh pages: the memory freed by earlier benchmarks is handed back first, and every run keeps
// about 700 MB. The digital records are dropped, as the creators drop them once encoded.
constexpr int64_t kKeptTransfers = 384;

void ReleaseFreedMemory() {
    malloc_trim(0);
}

void BM_NodeKeepingAnalog(benchmark::State& state) {
    NodeBench bench(NodeSettings(kProDefaults), kCappedTransferBytes, 16);
    std::vector<std::shared_ptr<const Data>> kept;
    kept.reserve(static_cast<size_t>(kKeptTransfers) * 16);
    ReleaseFreedMemory();
    for (auto _ : state) {
        bench.Pass(&kept);
    }
    SetBytes(state, kCappedTransferBytes);
}
BENCHMARK(BM_NodeKeepingAnalog)->Iterations(kKeptTransfers)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The baseline: a copy of each transfer into a vector of its own, kept, so that it too lands on fresh pages. The node
// keeps 1.14 bytes for each byte of the transfer (samples of 12 bits widened to 16).
void BM_CopyKeepingTransfer(benchmark::State& state) {
    const auto& in = Input(static_cast<int64_t>(kCappedTransferBytes), 1);
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> kept;
    kept.reserve(static_cast<size_t>(kKeptTransfers));
    ReleaseFreedMemory();
    for (auto _ : state) {
        kept.push_back(std::make_shared<const std::vector<uint8_t>>(in));
    }
    SetBytes(state, kCappedTransferBytes);
}
BENCHMARK(BM_CopyKeepingTransfer)->Iterations(kKeptTransfers)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_MemcpyTransfer(benchmark::State& state) {
    const auto& in = Input(static_cast<int64_t>(kTransferBytes), 1);
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, in.size());
}
BENCHMARK(BM_MemcpyTransfer);

} // namespace
