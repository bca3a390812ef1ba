// JSON helper costs: Base64 of binary buffers against memcpy of the same bytes, JSON Pointer get and set, and
// writing a 100-member document as text.

#include "tervan_base/json/JsonHelpers.h"

#include <benchmark/benchmark.h>
#include <modp_b64.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Measures the JSON helpers beside plain baselines, so that a helper's own overhead can be read
// off from the difference. The byte benchmarks take their buffer length from the benchmark
// argument and fill it through MakeBytes, and the rates count raw bytes, not Base64 characters.
// The pointer, lookup and text benchmarks work on the document from MakeDocument instead, and rely
// on its last member being a nested object. Source data is prepared before each timed loop, so
// only the operation itself and the buffers or documents it creates are timed.
std::vector<uint8_t> MakeBytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // 131 is odd, so the pattern runs through all 256 byte values before it repeats: it starts
        // 7, 138, then 269 & 0xFF = 13.
        bytes[i] = static_cast<uint8_t>((i * 131u + 7u) & 0xFFu);
    }
    return bytes;
}

// Baseline: copying the same bytes.
void BM_Memcpy(benchmark::State& state) {
    const std::vector<uint8_t> source = MakeBytes(static_cast<size_t>(state.range(0)));
    // Allocated and zeroed before the loop, so this baseline pays for neither allocation nor first
    // use of the memory.
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Encoding into a document at a pointer, as the writers do (includes the copy into the document).
void BM_Base64Encode(benchmark::State& state) {
    const std::vector<uint8_t> bytes = MakeBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new document for each iteration keeps earlier results from piling up in its allocator;
        // creating and destroying it is part of the figure.
        rapidjson::Document document;
        Tervan::Base64BytesToJson(document, "/data", bytes);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Decoding the text at a pointer into a new byte vector; bytes counted are the decoded bytes.
void BM_Base64Decode(benchmark::State& state) {
    rapidjson::Document document;
    // The text is encoded once, outside the loop, so only decoding is timed.
    Tervan::Base64BytesToJson(document, "/data", MakeBytes(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        std::vector<uint8_t> bytes = Tervan::Base64BytesFromJson(document, "/data");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Baseline with the allocation the helpers make: copying into a freshly allocated buffer each time.
void BM_MemcpyFresh(benchmark::State& state) {
    const std::vector<uint8_t> source = MakeBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Leaves the bytes uninitialised, where a std::vector would zero them first and add a
        // second pass over the memory to the baseline.
        auto target = std::make_unique_for_overwrite<uint8_t[]>(source.size());
        std::memcpy(target.get(), source.data(), source.size());
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The encoder alone, into a buffer reused across iterations.
void BM_Base64EncodeBare(benchmark::State& state) {
    const std::vector<uint8_t> bytes = MakeBytes(static_cast<size_t>(state.range(0)));
    // The macro allows for padding and a terminating null: 4,096 bytes need 1,366 groups of 4
    // characters plus 1, which is 5,465.
    std::vector<char> text(modp_b64_encode_len(bytes.size()));
    for (auto _ : state) {
        const size_t length = modp_b64_encode(text.data(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The arguments are bytes: 4 KiB and 1 MiB. The same pair is used for the byte benchmarks below,
// so their rows can be compared size by size.
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_MemcpyFresh)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Base64EncodeBare)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Base64Encode)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(4 << 10)->Arg(1 << 20);

// A document shaped like a state record: 100 members of mixed kinds, one nested object.
rapidjson::Document MakeDocument() {
    // The kinds rotate with i % 4, giving 25 members of each. The last, member99, has 99 % 4 = 3
    // and so is an object with an "id"; the pointer and lookup benchmarks name it, so changing the
    // count or the rotation means changing their paths too.
    rapidjson::Document document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    for (int i = 0; i < 100; ++i) {
        const std::string name = "member" + std::to_string(i);
        // The key is copied into the document's allocator because name is destroyed at the end of
        // each turn.
        rapidjson::Value key(name.c_str(), allocator);
        switch (i % 4) {
            case 0:
                document.AddMember(key, rapidjson::Value(i * 1000), allocator);
                break;
            case 1:
                document.AddMember(key, rapidjson::Value(i * 0.25), allocator);
                break;
            case 2:
                // The concatenated string is a temporary, so its text has to be copied too. The
                // literal names in the nested object need no copy, as they live as long as the
                // program.
                document.AddMember(key, rapidjson::Value(("text value " + name).c_str(), allocator), allocator);
                break;
            default: {
                rapidjson::Value inner(rapidjson::kObjectType);
                inner.AddMember("id", rapidjson::Value(static_cast<uint64_t>(i)), allocator);
                inner.AddMember("enabled", rapidjson::Value(i % 2 == 0), allocator);
                // AddMember moves both key and inner into the document and leaves them null, so
                // neither may be used after this.
                document.AddMember(key, inner, allocator);
                break;
            }
        }
    }
    return document;
}

void BM_PointerGet(benchmark::State& state) {
    const rapidjson::Document document = MakeDocument();
    for (auto _ : state) {
        // RapidJSON by default searches an object's members in order, so naming the last one makes
        // the first step walk past the 99 before it.
        const rapidjson::Value* value = Tervan::GetValueByPointer(document, "/member99/id");
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Baseline for the lookup: the same two member lookups without a pointer.
void BM_MemberLookup(benchmark::State& state) {
    const rapidjson::Document document = MakeDocument();
    for (auto _ : state) {
        const rapidjson::Value* value = nullptr;
        const auto outer = document.FindMember("member99");
        // FindMember returns the end iterator when the name is absent, and that must not be
        // dereferenced, so each step is checked before its value is read.
        if (outer != document.MemberEnd()) {
            const auto inner = outer->value.FindMember("id");
            if (inner != outer->value.MemberEnd()) {
                value = &inner->value;
            }
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PointerSet(benchmark::State& state) {
    rapidjson::Document document = MakeDocument();
    for (auto _ : state) {
        // member99 starts without a "name". The document is kept across iterations, so the first
        // one meets a missing member and later ones an existing one.
        Tervan::JsonSetStringByPointer(document, "/member99/name", "value");
        benchmark::DoNotOptimize(document);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_JsonToString(benchmark::State& state) {
    const rapidjson::Document document = MakeDocument();
    const bool pretty = state.range(0) != 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = Tervan::JsonToString(document, pretty);
        // The document doesn't change, so each iteration writes the same length, and the last one
        // seen can stand for all of them in the byte rate below.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_PointerGet);
BENCHMARK(BM_MemberLookup);
BENCHMARK(BM_PointerSet);
// Argument 0 writes compact text and 1 writes pretty text. The pretty form has more bytes for the
// same document, so compare the two by items rather than by bytes per second.
BENCHMARK(BM_JsonToString)->Arg(0)->Arg(1);

} // namespace
