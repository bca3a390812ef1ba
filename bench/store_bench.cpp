// The store nodes at work.
//
// Chunks end to end: a writer feeds a producer dock whose pipe is the input of a creator node (raw vectors become
// chunks: the analog creator builds each chunk's min/max pyramid, the digital creator run-length encodes it), whose
// output feeds a store node, whose output feeds a node that counts what arrives. Every node runs on the task pool as
// in a graph, one pass at a time each. The writer keeps a few records in flight and waits for the counter before it
// pushes more; every so often it discards older data in the store, as a client does, so that memory stays bounded.
// The Direct variants feed ready chunks straight into the store (no creator), which shows the store's own cost.
// Baseline in the same run: memcpy of the same samples.
//
// Spill and restore: a store holding about 1 GB of analog chunks is written to a file (kept in the page cache) and
// read back into a new store. Baseline: memcpy of 1 GiB, on memory touched before. The restore likewise runs once
// before it is timed: the first use of that much memory in a process can cost far more than the restore itself (on
// a virtual machine, the host backs the guest's memory only when it is first touched); "first_restore_ms" shows it.
// Set TMPDIR to a tmpfs to leave out the disk writeback that a spill to a disk file causes.
#include "graph/actions/node/StartDeserialization.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StartSerialization.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/engine/Data.h"
#include "graph/engine/Node.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/execution/DefaultKernelExecutorProvider.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/state/NodeState.h"
#include "sample_data/AnalogData.h"
#include "sample_data/DigitalData.h"
#include "signal_views/AnalogCreatorNode.h"
#include "signal_views/DigitalCreatorNode.h"
#include "stores/AnalogStore.h"
#include "stores/DigitalStore.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/time/GraphTime.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Tervan::DependencyInjector;
using Tervan::GraphTime;
using Tervan::Graph::Data;
using Tervan::Graph::InternalPipeDock;
using Tervan::Graph::Kernel;
using Tervan::Graph::Node;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;

constexpr uint64_t kChunkSamples = uint64_t{1} << 20;
constexpr uint64_t kWindow = 16;
constexpr uint64_t kDiscardEvery = 64;
constexpr double kSampleRate = 1e6;
const GraphTime kZero = GraphTime::FromParts({1700000000000, 0.0});

// Counts the records arriving on "in".
class CountingSink : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    explicit CountingSink(std::atomic<uint64_t>& delivered) : Kernel(TypeId()), mDelivered(delivered) {}

    std::shared_ptr<Tervan::Graph::NodeState> GetInitialState() override {
        auto state = std::make_shared<Tervan::Graph::NodeState>();
        state->mExecutionState = Tervan::Graph::NodeExecutionState::Stopped;
        state->mInputPorts.emplace("in", Tervan::Graph::PortDescription{1, {}, {}});
        return state;
    }
    void Initialize(Tervan::Redux::ReduxStore&,
                    InternalPipeDock&& dock,
                    DependencyInjector,
                    const Configuration&) override {
        mDock = std::move(dock);
        mReader = mDock.GetInputReader("in", 0);
    }
    bool IsValid(Dispatcher&) override { return true; }
    void StartExecution(Dispatcher&) override {}
    void ShutdownExecution(Dispatcher&) override {}
    void Execute(Dispatcher&) override {
        uint64_t popped = 0;
        while (mReader.HasData()) {
            mReader.Pop();
            ++popped;
        }
        if (popped != 0) {
            mDelivered.fetch_add(popped, std::memory_order_release);
            mDelivered.notify_one();
        }
    }

private:
    std::atomic<uint64_t>& mDelivered;
    InternalPipeDock mDock;
    PipeReader mReader;
};

TERVAN_DEFINE_TYPE_ID(CountingSink, "StoreBench::CountingSink")

DependencyInjector MakeInjector() {
    DependencyInjector injector;
    injector.Add(std::make_shared<Tervan::Graph::DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<Tervan::Graph::DefaultKernelExecutorProvider>(injector));
    injector.Add(std::make_shared<Tervan::Graph::DefaultMemoryManagerProvider>());
    return injector;
}

// Producer dock -> [creator] -> store -> counting sink, all started.
class StoreChain {
public:
    StoreChain(std::unique_ptr<Kernel> creator, std::unique_ptr<Kernel> store)
        : mInjector(MakeInjector()), mProducer(mInjector) {
        mProducer.ConnectOutput(PipeReader(mWriter), "out", 0);
        PipeReader upstream = mProducer.GetOutputReader("out", 0);
        if (creator != nullptr) {
            mCreator = std::make_unique<Node>(mInjector, std::move(creator));
            mCreator->ConnectInput(std::move(upstream), "in", 0);
            upstream = mCreator->ConnectOutput("out", 0);
        }
        mStore = std::make_unique<Node>(mInjector, std::move(store));
        mStore->ConnectInput(std::move(upstream), "in", 0);
        mSink = std::make_unique<Node>(mInjector, std::make_unique<CountingSink>(mDelivered));
        mSink->ConnectInput(mStore->ConnectOutput("out", 0), "in", 0);
        for (Node* node : {mCreator.get(), mStore.get(), mSink.get()}) {
            if (node != nullptr) {
                node->Dispatch(Tervan::Graph::NodeActions::StartExecution());
            }
        }
        Push(std::make_shared<const Tervan::Graph::SamplingConfigurationData>(
            Tervan::SamplingConfiguration{kSampleRate, kZero}, 0.0));
        WaitForDelivery(0);
    }

    ~StoreChain() {
        mSink.reset();
        mStore.reset();
        mCreator.reset();
    }

    // Pushes a record and waits until at most `window` records are on their way.
    void Push(std::shared_ptr<const Data> record, uint64_t window = 0) {
        mWriter.Push(std::move(record));
        ++mPushed;
        WaitForDelivery(window);
    }

    void WaitForDelivery(uint64_t window) {
        for (uint64_t seen = mDelivered.load(std::memory_order_acquire); mPushed - seen > window;
             seen = mDelivered.load(std::memory_order_acquire)) {
            mDelivered.wait(seen, std::memory_order_acquire);
        }
    }

    // Discards the store's data older than `sample`, which must have been delivered.
    void DiscardOlderThan(int64_t sample) {
        Tervan::Graph::StoreActions::SetDiscardDataOlderThan discard;
        discard.mDiscardOlderThan = kZero + static_cast<double>(sample) / kSampleRate;
        mStore->Dispatch(discard);
    }

    Node& Store() { return *mStore; }

private:
    DependencyInjector mInjector;
    std::atomic<uint64_t> mDelivered{0};
    uint64_t mPushed = 0;
    InternalPipeDock mProducer;
    PipeWriter mWriter;
    std::unique_ptr<Node> mCreator;
    std::unique_ptr<Node> mStore;
    std::unique_ptr<Node> mSink;
};

// Pushes `record` (one chunk's worth of samples) once per iteration and discards all but the newest chunks now and
// then.
void RunChunks(benchmark::State& state, StoreChain& chain, const std::shared_ptr<const Data>& record, uint64_t bytes) {
    uint64_t chunks = 0;
    for (auto _ : state) {
        chain.Push(record, kWindow);
        if (++chunks % kDiscardEvery == 0) {
            chain.WaitForDelivery(0);
            chain.DiscardOlderThan(static_cast<int64_t>((chunks - kWindow) * kChunkSamples));
        }
    }
    chain.WaitForDelivery(0);
    state.SetItemsProcessed(static_cast<int64_t>(chunks * kChunkSamples));
    state.SetBytesProcessed(static_cast<int64_t>(chunks * bytes));
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}

std::shared_ptr<const std::vector<int16_t>> AnalogSamples() {
    auto samples = std::make_shared<std::vector<int16_t>>(kChunkSamples);
    for (uint64_t i = 0; i < kChunkSamples; ++i) {
        (*samples)[i] = static_cast<int16_t>((i * 7919) % 4096 - 2048);
    }
    return samples;
}

void BM_MemcpyChunk(benchmark::State& state) {
    const auto samples = AnalogSamples();
    std::vector<int16_t> target(kChunkSamples);
    for (auto _ : state) {
        std::memcpy(target.data(), samples->data(), kChunkSamples * sizeof(int16_t));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunkSamples));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkSamples * sizeof(int16_t)));
}

// Raw vectors through the analog creator and store.
void BM_AnalogCreatorToStore(benchmark::State& state) {
    StoreChain chain(std::make_unique<Tervan::Graph::AnalogCreatorNode>(),
                     std::make_unique<Tervan::Graph::AnalogStore>());
    const auto record =
        std::make_shared<const Tervan::Graph::VectorData<int16_t>>(std::vector<int16_t>(*AnalogSamples()));
    RunChunks(state, chain, record, kChunkSamples * sizeof(int16_t));
}

// Ready chunks straight into the analog store.
void BM_AnalogStoreDirect(benchmark::State& state) {
    StoreChain chain(nullptr, std::make_unique<Tervan::Graph::AnalogStore>());
    const auto chunk = std::make_shared<const Tervan::Graph::AnalogData>(AnalogSamples());
    RunChunks(state, chain, chunk, kChunkSamples * sizeof(int16_t));
}

// A slow clock on packed bits: runs of 64 samples.
std::vector<uint8_t> DigitalBytes() {
    std::vector<uint8_t> bytes(kChunkSamples / 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = (i / 8) % 2 == 0 ? 0x00 : 0xFF;
    }
    return bytes;
}

// Packed bit vectors through the digital creator and store.
void BM_DigitalCreatorToStore(benchmark::State& state) {
    StoreChain chain(std::make_unique<Tervan::Graph::DigitalCreatorNode>(),
                     std::make_unique<Tervan::Graph::DigitalStore>());
    const auto record = std::make_shared<const Tervan::Graph::VectorData<uint8_t>>(DigitalBytes());
    RunChunks(state, chain, record, kChunkSamples / 8);
}

void BM_DigitalStoreDirect(benchmark::State& state) {
    StoreChain chain(nullptr, std::make_unique<Tervan::Graph::DigitalStore>());
    const auto bytes = DigitalBytes();
    const auto chunk = std::make_shared<const Tervan::Graph::DigitalData>(bytes.data(), bytes.data() + bytes.size(),
                                                                          static_cast<int64_t>(kSampleRate), 1);
    RunChunks(state, chain, chunk, kChunkSamples / 8);
}

// ---- Spill and restore ----

constexpr uint64_t kStoredChunks = 480; // about 1 GB with the pyramids

std::filesystem::path SpillPath() {
    return std::filesystem::temp_directory_path() / ("store_bench_" + std::to_string(::getpid()) + ".bin");
}

// A store holding kStoredChunks chunks (one chunk object appended again and again: the file holds each in full).
class FilledStore {
public:
    FilledStore() : mChain(nullptr, std::make_unique<Tervan::Graph::AnalogStore>()) {
        const auto chunk = std::make_shared<const Tervan::Graph::AnalogData>(AnalogSamples());
        for (uint64_t i = 0; i < kStoredChunks; ++i) {
            mChain.Push(chunk, kWindow);
        }
        mChain.WaitForDelivery(0);
    }

    void Spill(const std::filesystem::path& path) {
        Tervan::Graph::NodeActions::StartSerialization spill;
        spill.mPath = path.string();
        mChain.Store().Dispatch(spill);
    }

private:
    StoreChain mChain;
};

void BM_SpillStore(benchmark::State& state) {
    FilledStore store;
    const auto path = SpillPath();
    store.Spill(path); // the file's pages are in the cache from here on
    const auto bytes = std::filesystem::file_size(path);
    for (auto _ : state) {
        store.Spill(path);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_RestoreStore(benchmark::State& state) {
    const auto path = SpillPath();
    FilledStore().Spill(path);
    const auto bytes = std::filesystem::file_size(path);
    const DependencyInjector injector = MakeInjector();
    Tervan::Graph::NodeActions::StartDeserialization restore;
    restore.mPath = path.string();
    {
        auto node = std::make_unique<Node>(injector, std::make_unique<Tervan::Graph::AnalogStore>());
        const auto start = std::chrono::steady_clock::now();
        node->Dispatch(restore);
        state.counters["first_restore_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<Node>(injector, std::make_unique<Tervan::Graph::AnalogStore>());
        state.ResumeTiming();
        node->Dispatch(restore);
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_Memcpy1GiB(benchmark::State& state) {
    constexpr size_t kBytes = size_t{1} << 30;
    std::vector<uint8_t> source(kBytes, 0x5A);
    std::vector<uint8_t> target(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_MemcpyChunk);
BENCHMARK(BM_AnalogCreatorToStore)->UseRealTime();
BENCHMARK(BM_AnalogStoreDirect)->UseRealTime();
BENCHMARK(BM_DigitalCreatorToStore)->UseRealTime();
BENCHMARK(BM_DigitalStoreDirect)->UseRealTime();
BENCHMARK(BM_Memcpy1GiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SpillStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RestoreStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
