// Serialization files against plain write/read of the same bytes, with the page cache holding the file. A byte
// sequence is written and read a chunk at a time, so it should stay close to the plain system calls; 8-byte values
// show the cost of the typed writes and reads per value, and arrays of 16-bit samples that of the bulk ones.
#include "graph/serialization/DeserializationFile.h"
#include "graph/serialization/SerializationFile.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Tervan::Graph::DeserializationFile;
using Tervan::Graph::SerializationFile;

constexpr size_t kTotalBytes = size_t{256} * 1024 * 1024;
constexpr size_t kValueCount = kTotalBytes / sizeof(uint64_t);
// The plain calls move the same amount per call as the file moves per chunk.
constexpr size_t kPlainPiece = 1048576;

// A directory of files for the whole run, removed at exit.
class BenchDirectory {
public:
    BenchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velocore-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        mPath = pattern;
    }
    ~BenchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    std::string File(const char* name) const { return (mPath / name).string(); }

private:
    std::filesystem::path mPath;
};

const BenchDirectory& Directory() {
    static const BenchDirectory directory;
    return directory;
}

// Pseudo-random bytes, so that no two pages are alike: a virtual machine host that merges equal pages would
// otherwise make writes to them copy pages and skew the figures.
std::vector<uint8_t> RandomBytes(uint64_t seed) {
    std::vector<uint8_t> bytes(kTotalBytes);
    uint64_t state = 0x9E3779B97F4A7C15 ^ seed;
    for (size_t i = 0; i < bytes.size(); i += sizeof state) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, sizeof state);
    }
    return bytes;
}

const std::vector<uint8_t>& Payload() {
    static const std::vector<uint8_t> bytes = RandomBytes(1);
    return bytes;
}

// The payload as 16-bit samples.
const std::vector<int16_t>& Samples() {
    static const std::vector<int16_t> samples = [] {
        std::vector<int16_t> values(kTotalBytes / sizeof(int16_t));
        std::memcpy(values.data(), Payload().data(), kTotalBytes);
        return values;
    }();
    return samples;
}

int OpenOrThrow(const std::string& path, int flags) {
    const int file = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (file < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    return file;
}

void PlainWriteAll(int file, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(file, bytes, std::min(count, kPlainPiece));
        if (written <= 0) {
            throw std::runtime_error("write failed");
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

void PlainReadAll(int file, uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t got = ::read(file, bytes, std::min(count, kPlainPiece));
        if (got <= 0) {
            throw std::runtime_error("read failed");
        }
        bytes += got;
        count -= static_cast<size_t>(got);
    }
}

// Written back before the reads start, so the reads see a clean page cache and no writeback runs beside them.
void SyncFile(const std::string& path) {
    const int file = OpenOrThrow(path, O_RDONLY);
    ::fsync(file);
    ::close(file);
}

void BM_PlainWrite(benchmark::State& state) {
    const auto& payload = Payload();
    const auto path = Directory().File("plain.bin");
    for (auto _ : state) {
        const int file = OpenOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC);
        PlainWriteAll(file, payload.data(), payload.size());
        ::close(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_SerializationWriteByteSequence(benchmark::State& state) {
    const auto& payload = Payload();
    const auto path = Directory().File("sequence.bin");
    for (auto _ : state) {
        SerializationFile file(path, false);
        file.WriteByteSequence(payload);
        file.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_SerializationWriteValues(benchmark::State& state) {
    const auto path = Directory().File("values.bin");
    for (auto _ : state) {
        SerializationFile file(path, false);
        for (uint64_t i = 0; i < kValueCount; ++i) {
            file.Write(i);
        }
        file.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValueCount));
}

void BM_SerializationWriteArray(benchmark::State& state) {
    const auto& samples = Samples();
    const auto path = Directory().File("array.bin");
    for (auto _ : state) {
        SerializationFile file(path, false);
        file.WriteArray(std::span<const int16_t>(samples));
        file.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// The plain read fills either one reused 1 MiB buffer (the bytes out of the page cache, nothing more) or the whole
// 256 MiB destination that the stream read below fills.
void BM_PlainRead(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    const auto path = Directory().File("plain.bin");
    {
        const int file = OpenOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC);
        PlainWriteAll(file, Payload().data(), kTotalBytes);
        ::close(file);
    }
    SyncFile(path);
    // Touched and unlike the payload, as the reused vector of the stream read below.
    std::vector<uint8_t> destination = whole ? RandomBytes(2) : std::vector<uint8_t>(kPlainPiece, 1);
    for (auto _ : state) {
        const int file = OpenOrThrow(path, O_RDONLY);
        for (size_t done = 0; done < kTotalBytes; done += destination.size()) {
            PlainReadAll(file, destination.data(), destination.size());
        }
        ::close(file);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
    state.SetLabel(whole ? "into 256 MiB" : "into 1 MiB");
}

void BM_DeserializationReadByteSequence(benchmark::State& state) {
    const auto path = Directory().File("sequence.bin");
    {
        SerializationFile file(path, false);
        file.WriteByteSequence(Payload());
    }
    SyncFile(path);
    std::vector<uint8_t> destination = RandomBytes(2);
    for (auto _ : state) {
        DeserializationFile file(path);
        file.ReadByteSequence(destination);
        benchmark::DoNotOptimize(destination.data());
    }
    if (destination != Payload()) {
        state.SkipWithError("read back other bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_DeserializationReadValues(benchmark::State& state) {
    const auto path = Directory().File("values.bin");
    {
        SerializationFile file(path, false);
        for (uint64_t i = 0; i < kValueCount; ++i) {
            file.Write(i);
        }
    }
    SyncFile(path);
    for (auto _ : state) {
        DeserializationFile file(path);
        uint64_t sum = 0;
        for (uint64_t i = 0; i < kValueCount; ++i) {
            sum += file.Read<uint64_t>();
        }
        benchmark::DoNotOptimize(sum);
        if (sum != kValueCount * (kValueCount - 1) / 2) {
            state.SkipWithError("read back other values");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValueCount));
}

void BM_DeserializationReadArray(benchmark::State& state) {
    const auto path = Directory().File("array.bin");
    {
        SerializationFile file(path, false);
        file.WriteArray(std::span<const int16_t>(Samples()));
    }
    SyncFile(path);
    std::vector<int16_t> destination(Samples().size(), 1);
    for (auto _ : state) {
        DeserializationFile file(path);
        file.ReadArray(std::span<int16_t>(destination));
        benchmark::DoNotOptimize(destination.data());
    }
    if (destination != Samples()) {
        state.SkipWithError("read back other samples");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SerializationWriteByteSequence)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SerializationWriteValues)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SerializationWriteArray)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeserializationReadByteSequence)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeserializationReadValues)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeserializationReadArray)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
