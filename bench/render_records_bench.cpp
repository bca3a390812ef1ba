// Render results to JSON and back, per record: an analog result of a 1920-column render (one segment per column, or
// a polyline of four points per column) and a digital result of 8,000 primitives. Bytes are the compact JSON text of
// the record. Baselines: a memcpy of the record's element bytes, and the finished document written as text and
// parsed again with rapidjson alone (what the trip through the wire costs whatever the converter does).

#include "graph/records/render/AnalogRenderData.h"
#include "graph/records/render/AnalogRenderDataJsonConverter.h"
#include "graph/records/render/DigitalRenderData.h"
#include "graph/records/render/DigitalRenderDataJsonConverter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Tervan::Graph;

// Measures how fast analog and digital render records turn into JSON and back. Each benchmark
// builds a Fixture before its timed loop, so making the record and registering the converters cost
// nothing in the figures. The loops then reuse that one record, or a document made from it, and
// Report turns the iteration count into item and byte rates. Those rates count JSON text bytes for
// all but the memcpy baseline, which counts element bytes, so compare it by time per iteration.
constexpr int kColumns = 1920;
constexpr int kPrimitives = 8000;

// Subjects, chosen by range(0): 0 analog segments, 1 analog polyline, 2 digital primitives.
enum Subject { AnalogLines = 0, AnalogLineStrip = 1, Digital = 2 };

std::shared_ptr<const AnalogRenderData> MakeAnalog(bool lineStrip) {
    auto result = std::make_shared<AnalogRenderData>();
    result->mId = 123456789;
    for (int column = 0; column < kColumns; ++column) {
        const auto x = static_cast<float>(column);
        // Sawtooth from -2048 to 2047: column 1 gives -2011, and column 111 wraps (4107 % 4096 =
        // 11) to -2037. As 37 is odd, no two of the 1920 columns share a value.
        const auto low = static_cast<float>((column * 37) % 4096 - 2048);
        if (lineStrip) {
            for (int point = 0; point < 4; ++point) {
                // Quarter steps are exact in a float: column 7 yields x = 7, 7.25, 7.5 and 7.75,
                // with y rising by 1 each time. The strip ends with 7680 points and mLines stays
                // empty.
                result->mLineStrip.push_back(
                    Point{x + 0.25f * static_cast<float>(point), low + static_cast<float>(point)});
            }
        } else {
            result->mLines.push_back(Line{Point{x, low}, Point{x, low + 300.0f}});
        }
    }
    result->mValueSet.mFirstSampleTime = Tervan::GraphTime::FromParts({1700000000000, 0.125});
    result->mValueSet.mSampleRate = 50e6;
    return result;
}

std::shared_ptr<const DigitalRenderData> MakeDigital() {
    auto result = std::make_shared<DigitalRenderData>();
    result->mId = 123456789;
    result->mStartingPx = 12;
    result->mDigitalPrimitives.reserve(kPrimitives);
    // Neighbours differ in type, also where the cycle wraps from the last entry to the first, so
    // no two adjacent primitives could be merged into one.
    const DigitalPrimitiveType types[] = {DigitalPrimitiveType::AlwaysLow, DigitalPrimitiveType::OneOrMoreTransitions,
                                          DigitalPrimitiveType::AlwaysHigh, DigitalPrimitiveType::OneOrMoreTransitions};
    for (int index = 0; index < kPrimitives; ++index) {
        // Widths cycle through 1 to 7 against four types, so the pairing repeats every 28
        // primitives; index 9 gets types[1] and width 3.
        result->mDigitalPrimitives.push_back(DigitalPrimitive{types[index % 4], static_cast<uint32_t>(1 + index % 7)});
    }
    return result;
}

struct Fixture {
    explicit Fixture(int64_t subject) {
        registry.AddConverter(std::make_unique<AnalogRenderDataJsonConverter>());
        registry.AddConverter(std::make_unique<DigitalRenderDataJsonConverter>());
        switch (subject) {
            case AnalogLines:
            case AnalogLineStrip: {
                auto analog = MakeAnalog(subject == AnalogLineStrip);
                // One of the two vectors is always empty, so the sum is the size of the filled
                // one. The id and the value set are left out.
                elementBytes = analog->mLines.size() * sizeof(Line) + analog->mLineStrip.size() * sizeof(Point);
                record = analog;
                break;
            }
            // Takes Digital and any unknown subject alike, so a new subject needs its own case
            // above as well as an Arg in Arguments.
            default: {
                auto digital = MakeDigital();
                elementBytes = digital->mDigitalPrimitives.size() * sizeof(DigitalPrimitive);
                record = digital;
                break;
            }
        }
        // Needs both the converters and the record in place, hence last. One full conversion is
        // spent just to learn the text length.
        textBytes = Tervan::JsonToString(registry.ToJson(*record), false).size();
    }

    Tervan::ConverterRegistry registry;
    std::shared_ptr<const Data> record;
    size_t elementBytes = 0;
    size_t textBytes = 0;
};

// Call after the timed loop, when iterations() holds the final count. One iteration is one record.
void Report(benchmark::State& state, size_t bytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_RenderToJson(benchmark::State& state) {
    const Fixture fixture(state.range(0));
    for (auto _ : state) {
        // Created and destroyed within the iteration, so the document's allocation and release are
        // part of the time.
        rapidjson::Document document = fixture.registry.ToJson(*fixture.record);
        benchmark::DoNotOptimize(document);
    }
    Report(state, fixture.textBytes);
}

void BM_RenderFromJson(benchmark::State& state) {
    const Fixture fixture(state.range(0));
    const rapidjson::Document document = fixture.registry.ToJson(*fixture.record);
    for (auto _ : state) {
        // Reads a ready document, so no text is parsed here although the rate is given in text
        // bytes. Freeing the record is timed too.
        std::unique_ptr<Tervan::ConvertableObject> read = fixture.registry.FromJson(document);
        benchmark::DoNotOptimize(read.get());
    }
    Report(state, fixture.textBytes);
}

// Record to text and text to record, as a result crosses the wire.
void BM_RenderTextRoundTrip(benchmark::State& state) {
    const Fixture fixture(state.range(0));
    for (auto _ : state) {
        // The temporary document is gone before the text is read back.
        const std::string text = Tervan::JsonToString(fixture.registry.ToJson(*fixture.record), false);
        std::unique_ptr<Tervan::ConvertableObject> read = fixture.registry.FromJson(text);
        benchmark::DoNotOptimize(read.get());
    }
    Report(state, fixture.textBytes);
}

// Baseline: copying the record's element bytes once.
void BM_BaselineMemcpy(benchmark::State& state) {
    const Fixture fixture(state.range(0));
    // Filler bytes of the record's size stand in for its elements, as only the length matters to a
    // copy.
    const std::vector<uint8_t> source(fixture.elementBytes, 0x5a);
    std::vector<uint8_t> target(fixture.elementBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // Nothing reads target, so this barrier keeps the copies from being dropped as dead
        // stores.
        benchmark::ClobberMemory();
    }
    Report(state, fixture.elementBytes);
}

// Baseline: the finished document written as text and parsed again, with rapidjson alone.
void BM_BaselineTextRoundTrip(benchmark::State& state) {
    const Fixture fixture(state.range(0));
    // The converter runs once, outside the loop; setting this time against BM_RenderTextRoundTrip
    // shows what conversion adds.
    const rapidjson::Document source = fixture.registry.ToJson(*fixture.record);
    for (auto _ : state) {
        const std::string text = Tervan::JsonToString(source, false);
        rapidjson::Document parsed;
        if (!Tervan::ParseJson(parsed, text)) {
            throw std::runtime_error("unparsable benchmark text");
        }
        benchmark::DoNotOptimize(parsed);
    }
    Report(state, fixture.textBytes);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("subject")->Arg(AnalogLines)->Arg(AnalogLineStrip)->Arg(Digital)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RenderToJson)->Apply(Arguments);
BENCHMARK(BM_RenderFromJson)->Apply(Arguments);
BENCHMARK(BM_RenderTextRoundTrip)->Apply(Arguments);
BENCHMARK(BM_BaselineMemcpy)->Apply(Arguments);
BENCHMARK(BM_BaselineTextRoundTrip)->Apply(Arguments);

} // namespace
