// The digital sample encoding: encoding packed input bits (against a memcpy of the same bytes), sample lookup through
// the seek index, and forward edge searches over long sequences (against a plain scan of the encoded bytes).
//
// Counters: "stored_B/sample" is the stored form (bytes, seek entries at 20 bytes, counts and ratio) per sample,
// "memory_B/sample" the memory figure per sample, "runs" the number of elements.
#include "sample_data/SampleSequence.h"
#include "sample_data/SampleSequenceIterator.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Tervan::Digital::SampleSequence;
using Tervan::Digital::SampleSequencePtr;

constexpr size_t kInputBytes = size_t{1} << 20;

// Packs one sample per entry, sample 8k + i into bit i of byte k.
class BitPacker {
public:
    void Add(bool level, uint64_t count) {
        for (uint64_t i = 0; i < count && mSamples < kInputBytes * 8; ++i, ++mSamples) {
            if (level) {
                mBytes[mSamples / 8] |= static_cast<uint8_t>(1U << (mSamples % 8));
            }
        }
    }
    bool Full() const { return mSamples >= kInputBytes * 8; }
    const std::vector<uint8_t>& Bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes = std::vector<uint8_t>(kInputBytes, 0);
    uint64_t mSamples = 0;
};

// A UART-like line sampled at 16 samples per bit: long idle High stretches, then bursts of 8N1 frames.
std::vector<uint8_t> SerialBusInput() {
    std::mt19937_64 random(1);
    BitPacker packer;
    while (!packer.Full()) {
        packer.Add(true, 2000 + random() % 20000);
        const int frames = 4 + static_cast<int>(random() % 13);
        for (int frame = 0; frame < frames; ++frame) {
            const auto byte = static_cast<uint8_t>(random());
            packer.Add(false, 16);
            for (int bit = 0; bit < 8; ++bit) {
                packer.Add(((byte >> bit) & 1U) != 0, 16);
            }
            packer.Add(true, 16);
        }
    }
    return packer.Bytes();
}

// A clock with `halfPeriod` samples per level.
std::vector<uint8_t> ClockInput(uint64_t halfPeriod) {
    BitPacker packer;
    bool level = false;
    while (!packer.Full()) {
        packer.Add(level, halfPeriod);
        level = !level;
    }
    return packer.Bytes();
}

std::vector<uint8_t> RandomInput() {
    std::mt19937_64 random(2);
    std::vector<uint8_t> bytes(kInputBytes);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

SampleSequencePtr Encode(const std::vector<uint8_t>& input) {
    return SampleSequence::Encode(input.data(), input.data() + input.size(), 1, 1);
}

void ReportSize(benchmark::State& state, const SampleSequence& sequence) {
    const double samples = static_cast<double>(sequence.GetSampleCount());
    const double stored = 8.0 + static_cast<double>(sequence.GetBytes().Size()) + 8.0 +
                          20.0 * static_cast<double>(sequence.GetSeekIndex().size()) + 24.0;
    state.counters["stored_B/sample"] = stored / samples;
    state.counters["memory_B/sample"] = static_cast<double>(sequence.GetMemoryBytes()) / samples;
    uint64_t elements = 0;
    for (auto it = sequence.IteratorAt(0); !it.AtEnd(); it.NextElement()) {
        ++elements;
    }
    state.counters["runs"] = static_cast<double>(elements);
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto input = RandomInput();
    std::vector<uint8_t> copy(input.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), input.data(), input.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_MemcpyBaseline);

void RunEncode(benchmark::State& state, const std::vector<uint8_t>& input) {
    SampleSequencePtr sequence;
    for (auto _ : state) {
        sequence = Encode(input);
        benchmark::DoNotOptimize(sequence.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size() * 8));
    ReportSize(state, *sequence);
}

void BM_EncodeConstant(benchmark::State& state) {
    RunEncode(state, std::vector<uint8_t>(kInputBytes, 0x00));
}
BENCHMARK(BM_EncodeConstant);

void BM_EncodeSerialBus(benchmark::State& state) {
    RunEncode(state, SerialBusInput());
}
BENCHMARK(BM_EncodeSerialBus);

// Argument: samples per half period.
void BM_EncodeClock(benchmark::State& state) {
    RunEncode(state, ClockInput(static_cast<uint64_t>(state.range(0))));
}
BENCHMARK(BM_EncodeClock)->Arg(1)->Arg(4)->Arg(50);

void BM_EncodeRandom(benchmark::State& state) {
    RunEncode(state, RandomInput());
}
BENCHMARK(BM_EncodeRandom);

// Lookups of random samples: argument 0 a serial-bus sequence, 1 a one-sample-per-run sequence (the longest walk
// after the binary search).
void BM_IteratorAt(benchmark::State& state) {
    const auto sequence = Encode(state.range(0) == 0 ? SerialBusInput() : ClockInput(1));
    std::mt19937_64 random(3);
    std::vector<uint64_t> targets(4096);
    for (auto& target : targets) {
        target = random() % sequence->GetSampleCount();
    }
    size_t next = 0;
    for (auto _ : state) {
        auto it = sequence->IteratorAt(targets[next]);
        benchmark::DoNotOptimize(it.GetState());
        next = (next + 1) % targets.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["seek_entries"] = static_cast<double>(sequence->GetSeekIndex().size());
}
BENCHMARK(BM_IteratorAt)->Arg(0)->Arg(1);

// A long sequence of short runs: a clock of 3 samples per level over 8 Mi samples (2.8 Mi run elements).
const SampleSequencePtr& ShortRunSequence() {
    static const SampleSequencePtr sequence = Encode(ClockInput(3));
    return sequence;
}

uint64_t CountElements(const SampleSequence& sequence) {
    uint64_t elements = 0;
    for (auto it = sequence.IteratorAt(0); !it.AtEnd(); it.NextElement()) {
        ++elements;
    }
    return elements;
}

// The encoded bytes summed in a plain loop: reading every element header once, as cheaply as it can be done.
void BM_ScanBaseline(benchmark::State& state) {
    const auto& sequence = *ShortRunSequence();
    const uint8_t* data = sequence.GetBytes().Data();
    const uint64_t size = sequence.GetBytes().Size();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t i = 0; i < size; ++i) {
            sum += data[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ScanBaseline);

// Every element header decoded once with NextElement: the least a forward search can do per element.
void BM_ElementWalkBaseline(benchmark::State& state) {
    const auto& sequence = *ShortRunSequence();
    const uint64_t elements = CountElements(sequence);
    for (auto _ : state) {
        auto it = sequence.IteratorAt(0);
        while (!it.AtEnd()) {
            it.NextElement();
        }
        benchmark::DoNotOptimize(it.GetSampleNumber());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements));
}
BENCHMARK(BM_ElementWalkBaseline);

// Argument: the edge kind (0 LowToHigh, 1 HighToLow, 2 Either). Items are the run elements passed.
void BM_FindNextEdge(benchmark::State& state) {
    const auto& sequence = *ShortRunSequence();
    const auto kind = static_cast<uint32_t>(state.range(0));
    const uint64_t elements = CountElements(sequence);
    for (auto _ : state) {
        auto it = sequence.IteratorAt(0);
        uint64_t edges = 0;
        while (!it.AtEnd()) {
            it.FindNextEdge(kind);
            ++edges;
        }
        benchmark::DoNotOptimize(edges);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements));
}
BENCHMARK(BM_FindNextEdge)->Arg(0)->Arg(1)->Arg(2);

} // namespace
