// The export nodes, driven as their node drives them: a request is pushed into the kernel's input pipe and passes run
// on the calling thread until the result leaves its output port. Stores append one chunk object of 1 Mi samples again
// and again, so memory stays small whatever the sample count. Files go to tmpfs (/dev/shm), so that the figures show
// the exporter rather than a disk.
//
// - DigitalExport: ~10^8 samples of runs of a given length, exported in the result (0) or to a file (1). Items are
//   samples read and turned into transitions.
// - DigitalPerSampleWalk: the same samples read one by one through the reader's iterator into a vector, the way a
//   per-sample export would read them; Memcpy: the bytes of one sample each copied. Baselines of the same run.
// - AnalogFileExport: 5 * 10^7 samples converted and written to a file; bytes are the file's. PlainWrite: the same
//   number of bytes written to a file on the same file system with write(2) in blocks of 1 MiB, the baseline.
// - DigitalFileExportPeakMemory: a file export of 10^9 samples (runs of 64 samples); the counter is the peak resident
//   memory the export adds beyond what the process held before (the store, the harness), in MiB.
#include "exporter_node/ExporterNode.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/export/ExportRequestData.h"
#include "graph/records/export/ExportResultData.h"
#include "graph/state/NodeState.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "support/KernelRig.h"
#include "support/SampleChunks.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Tervan::DependencyInjector;
using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::ExportRequestData;
using Tervan::Graph::ExportResultData;
using Tervan::Graph::Kernel;
using VelocoreBench::kChunkSamples;

constexpr double kSampleRate = 1e6;
const SamplingConfiguration kConfiguration{kSampleRate, GraphTime::FromParts({1700000000000, 0.0})};
constexpr int64_t kDigitalChunks = 96;
constexpr int64_t kDigitalSamples = kChunkSamples * kDigitalChunks;
constexpr int64_t kAnalogSamples = 50000000;

// Where the files go: tmpfs.
std::string FilePath(const char* name) {
    return std::string("/dev/shm/velocore-exporter-bench-") + std::to_string(::getpid()) + "-" + name;
}

// An exporter kernel with what its node would give it: its state with "in" 0 and "out" 0 attached, a Redux store and
// a pipe dock; requests go into "in" and results come from "out".
class ExporterRig {
public:
    ExporterRig(std::unique_ptr<Kernel> kernel, std::unique_ptr<Tervan::Graph::Api> api)
        : mRig(TaskPoolInjector()), mKernel(std::move(kernel)) {
        auto state = mKernel->GetInitialState();
        state->mInputPorts.at("in").mAttachedIndexes = {0};
        state->mOutputPorts.at("out").mAttachedIndexes = {0};
        mRig.Initialize(*mKernel, std::move(state));
        mRig.Dock().ConnectInput(Tervan::Graph::PipeReader(mFeeder), "in", 0);
        mOutput = mRig.Dock().GetOutputReader("out", 0);
        mKernel->SetApi(std::move(api), 0);
        mKernel->StartExecution(mRig.Dispatcher());
    }

    ~ExporterRig() { mKernel.reset(); }

    Tervan::Redux::ReduxStore::Dispatcher& Dispatcher() { return mRig.Dispatcher(); }

    // Exports the samples [0, count) and returns the result.
    std::shared_ptr<const ExportResultData> Export(int64_t count, std::optional<std::string> destination) {
        auto request = std::make_shared<ExportRequestData>();
        request->mId = ++mId;
        request->mInterval = {kConfiguration.SampleToTime(0), kConfiguration.SampleToTime(count)};
        request->mDestinationPath = std::move(destination);
        mFeeder.Push(request);
        while (!mOutput.HasData()) {
            mKernel->Execute(mRig.Dispatcher());
        }
        return std::static_pointer_cast<const ExportResultData>(mOutput.Pop());
    }

private:
    static DependencyInjector TaskPoolInjector() {
        DependencyInjector injector;
        injector.Add(std::make_shared<Tervan::Graph::DefaultTaskExecutorProvider>());
        return injector;
    }

    VelocoreBench::KernelRig mRig;
    Tervan::Graph::PipeWriter mFeeder;
    Tervan::Graph::PipeReader mOutput;
    std::unique_ptr<Kernel> mKernel;
    uint64_t mId = 0;
};

// Runs of `runLength` samples alternating from Low, filling one chunk.
Tervan::Graph::DigitalDataCollection DigitalStoreOfRuns(uint64_t runLength, int64_t chunks) {
    std::vector<uint64_t> runs;
    for (int64_t at = 0; at < kChunkSamples; at += static_cast<int64_t>(runLength)) {
        runs.push_back(std::min<uint64_t>(runLength, static_cast<uint64_t>(kChunkSamples - at)));
    }
    const auto chunk =
        VelocoreBench::DigitalChunkOfRuns(Tervan::Digital::BitState_impl::Low, runs, static_cast<int64_t>(kSampleRate));
    Tervan::Graph::DigitalDataCollection collection({});
    collection.SetSamplingConfiguration(kConfiguration);
    VelocoreBench::AppendRepeatedly(collection, chunk, chunks);
    return collection;
}

void BM_DigitalExport(benchmark::State& state) {
    const auto runLength = static_cast<uint64_t>(state.range(0));
    const bool toFile = state.range(1) != 0;
    const auto collection = DigitalStoreOfRuns(runLength, kDigitalChunks);
    ExporterRig rig(std::make_unique<Tervan::Graph::DigitalExporterNode>(),
                    std::make_unique<Tervan::Graph::DigitalStoreApi>(collection));
    const std::string path = FilePath("digital.bin");
    for (auto _ : state) {
        const auto result = rig.Export(kDigitalSamples, toFile ? std::optional(path) : std::nullopt);
        if (result->mStatus != ExportResultData::Status::Complete) {
            state.SkipWithError("export failed");
            break;
        }
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations() * kDigitalSamples);
}
BENCHMARK(BM_DigitalExport)
    ->ArgsProduct({{8, 64, 1000, 100000}, {0, 1}})
    ->ArgNames({"run", "file"})
    ->Unit(benchmark::kMillisecond);

// Baseline: the per-sample walk over 10^7 of the same samples.
void BM_DigitalPerSampleWalk(benchmark::State& state) {
    const int64_t samples = 10 * kChunkSamples;
    const auto collection = DigitalStoreOfRuns(static_cast<uint64_t>(state.range(0)), 10);
    const auto reader = collection.GetReader();
    std::vector<Tervan::Digital::BitState> levels;
    for (auto _ : state) {
        levels.clear();
        levels.reserve(static_cast<size_t>(samples));
        const auto end = reader.End();
        for (auto it = reader.Begin(); it != end; ++it) {
            levels.push_back(*it);
        }
        benchmark::DoNotOptimize(levels.data());
    }
    state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_DigitalPerSampleWalk)->Arg(8)->Arg(64)->Arg(1000)->Unit(benchmark::kMillisecond);

// Baseline: one byte per sample copied, 10^8 samples.
void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> source(static_cast<size_t>(kDigitalSamples), 1);
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kDigitalSamples);
    state.SetBytesProcessed(state.iterations() * kDigitalSamples);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_AnalogFileExport(benchmark::State& state) {
    const auto collection = VelocoreBench::AnalogCollectionOf(kAnalogSamples, kConfiguration);
    ExporterRig rig(std::make_unique<Tervan::Graph::AnalogExporterNode>(),
                    std::make_unique<Tervan::Graph::AnalogStoreApi>(collection));
    Tervan::Graph::AnalogActions::SetValueConfiguration configuration;
    configuration.mValue = {0.001, -0.5};
    rig.Dispatcher().Dispatch(configuration);
    const std::string path = FilePath("analog.bin");
    for (auto _ : state) {
        const auto result = rig.Export(kAnalogSamples, path);
        if (result->mStatus != ExportResultData::Status::Complete) {
            state.SkipWithError("export failed");
            break;
        }
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(state.iterations() * kAnalogSamples * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_AnalogFileExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the bytes of the analog export file written with write(2), the file replaced each time.
void BM_PlainWrite(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(kAnalogSamples) * sizeof(float);
    std::vector<char> block(size_t{1} << 20, 7);
    const std::string path = FilePath("plain.bin");
    for (auto _ : state) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        for (size_t done = 0; done < bytes;) {
            const size_t size = std::min(block.size(), bytes - done);
            const ssize_t written = ::write(file, block.data(), size);
            if (written <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            done += static_cast<size_t>(written);
        }
        ::close(file);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident and peak resident memory of the process, in KiB.
std::pair<int64_t, int64_t> ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    int64_t resident = 0;
    int64_t peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            resident = std::stoll(line.substr(6));
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::stoll(line.substr(6));
        }
    }
    return {resident, peak};
}

void BM_DigitalFileExportPeakMemory(benchmark::State& state) {
    constexpr int64_t kChunks = 954; // 10^9 samples and a little more
    const int64_t samples = 1000000000;
    const auto collection = DigitalStoreOfRuns(64, kChunks);
    ExporterRig rig(std::make_unique<Tervan::Graph::DigitalExporterNode>(),
                    std::make_unique<Tervan::Graph::DigitalStoreApi>(collection));
    const std::string path = FilePath("peak.bin");
    double beyondMiB = 0.0;
    for (auto _ : state) {
        // Resets the peak to what is resident now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto before = ResidentKiB().first;
        const auto result = rig.Export(samples, path);
        if (result->mStatus != ExportResultData::Status::Complete) {
            state.SkipWithError("export failed");
            break;
        }
        beyondMiB = static_cast<double>(ResidentKiB().second - before) / 1024.0;
    }
    state.counters["peak_beyond_MiB"] = beyondMiB;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_DigitalFileExportPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
