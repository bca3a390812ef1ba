/*
 * Lets one templated test run against either store. AnalogKind and DigitalKind offer the same
 * member names, so a template takes the store, its state, its API and its chunks from the kind it
 * is given. MakeStarted gives a running harness that tests push data into, and Spill, Restore and
 * Discard then dispatch actions to its store. Payload strips the framing from a spilled file,
 * while CollectionForm serializes a collection straight into bytes without framing, so both yield
 * unframed bytes. ReadAt and WriteAt then read or patch single fields in such bytes.
 */
#pragma once

// What the store suites share: the two store kinds side by side, chunk makers, the actions a client sends, and the
// payload of a store file without its block framing.

#include "graph/engine/NodeIdProvider.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/serialization/SerializationStream.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/actions/node/StartDeserialization.h"
#include "graph/actions/node/StartSerialization.h"
#include "graph/serialization/WriteMode.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/AnalogStore.h"
#include "stores/AnalogStoreApi.h"
#include "stores/AnalogStoreState.h"
#include "stores/DigitalStore.h"
#include "stores/DigitalStoreApi.h"
#include "stores/DigitalStoreState.h"
#include "support/NodeHarness.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/UniquePtrCast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace StoreTest {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::AnalogData;
using Tervan::Graph::DigitalData;

// The analog kind; chunk sample counts are multiples of 8 so that both kinds take the same counts.
struct AnalogKind {
    using Store = Tervan::Graph::AnalogStore;
    using State = Tervan::Graph::AnalogStoreState;
    using Api = Tervan::Graph::AnalogStoreApi;
    using Chunk = AnalogData;
    using Collection = Tervan::Graph::AnalogDataCollection;
    // A compile-time constant, so shared templates can branch on the kind with if constexpr.
    static constexpr bool kAnalog = true;
    static constexpr size_t kHeaderBytes = 40;

    // Samples seed, seed + 1, ... (wrapping).
    static std::shared_ptr<const AnalogData> MakeChunk(uint64_t count, int seed = 0) {
        auto samples = std::make_shared<std::vector<int16_t>>(count);
        // The remainder keeps the sum small however long the chunk is: with seed 1, sample 0 is 1,
        // sample 19999 is 20000 and sample 20000 is 1 again. For seeds from -32768 to 12768 the
        // cast to 16 bits changes no value.
        for (uint64_t i = 0; i < count; ++i) {
            (*samples)[i] = static_cast<int16_t>(seed + static_cast<int>(i % 20000));
        }
        return std::make_shared<const AnalogData>(std::move(samples));
    }

    // The value of chunk sample i, as a number both kinds can compare.
    static int ValueOf(const AnalogData& chunk, uint64_t i) { return chunk.GetSample(i); }
};

// Mirrors the member names of AnalogKind; a name added to one kind is needed in the other as soon
// as a shared template uses it.
struct DigitalKind {
    using Store = Tervan::Graph::DigitalStore;
    using State = Tervan::Graph::DigitalStoreState;
    using Api = Tervan::Graph::DigitalStoreApi;
    using Chunk = DigitalData;
    using Collection = Tervan::Graph::DigitalDataCollection;
    static constexpr bool kAnalog = false;
    static constexpr size_t kHeaderBytes = 32;

    // `count` must be a multiple of 8; the bits follow a pattern chosen by `seed`.
    static std::shared_ptr<const DigitalData> MakeChunk(uint64_t count, int seed = 0) {
        // Eight samples fit in a byte and the division drops a remainder: a count of 12 would give
        // one byte, so 8 samples. A count of 0 gives an empty chunk.
        std::vector<uint8_t> bytes(count / 8);
        // Seed 1 gives the bytes 1, 38, 75 and so on. As 37 is odd, the pattern repeats only after
        // 256 bytes, or 2048 samples; seeds that differ by a multiple of 256 give the same chunk.
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>((i * 37 + static_cast<size_t>(seed)) % 256);
        }
        return std::make_shared<const DigitalData>(bytes.data(), bytes.data() + bytes.size(), 8000, 1);
    }

    static int ValueOf(const DigitalData& chunk, uint64_t i) { return static_cast<int>(chunk.GetBitState(i)); }
};

// The whole milliseconds stay exact in an integer: a single double near 1700000000000 could only
// step by about 0.00024.
inline GraphTime TimeAt(int64_t milliseconds, double fraction = 0.0) {
    return GraphTime::FromParts({milliseconds, fraction});
}

// The auxiliary value sits beside the SamplingConfiguration, not in it, so comparing two
// SamplingConfiguration objects does not cover it.
inline std::shared_ptr<const Tervan::Graph::SamplingConfigurationData> MakeConfiguration(double rate,
                                                                                         GraphTime zero,
                                                                                         double auxiliary = 0.0) {
    return std::make_shared<const Tervan::Graph::SamplingConfigurationData>(SamplingConfiguration{rate, zero},
                                                                            auxiliary);
}

// A harness around a new store of the kind with "in" attached, started; with a node id, as a graph names it.
template <typename Kind>
std::unique_ptr<TestSupport::NodeHarness> MakeStarted(size_t threads = 1, std::optional<uint64_t> nodeId = {}) {
    TestSupport::TestInjector::Providers providers;
    // Tests whether an id was given, not its value, so node id 0 gets a provider too. Without an
    // id the provider list stays empty.
    if (nodeId) {
        providers.push_back(std::make_shared<Tervan::Graph::NodeIdProvider>(*nodeId));
    }
    auto harness =
        std::make_unique<TestSupport::NodeHarness>(std::make_unique<typename Kind::Store>(), threads, providers);
    harness->AttachInput("in");
    // A failed start is recorded but the harness is still returned; ASSERT_TRUE cannot be used
    // here because it needs a function that returns void.
    EXPECT_TRUE(harness->Start());
    return harness;
}

// The kernel hands out its API under a general type, so Kind must be the kind the harness was
// built with. The caller owns the result.
template <typename Kind>
std::unique_ptr<typename Kind::Api> GetApi(TestSupport::NodeHarness& harness) {
    return Tervan::UniquePtrCast<typename Kind::Api>(harness.GetKernel().GetApi());
}

// Append puts a further store behind what the file already holds. Callers read the file as soon as
// this returns, so they rely on the dispatch having finished the write.
inline void Spill(TestSupport::NodeHarness& harness,
                  const std::filesystem::path& path,
                  Tervan::Graph::NodeActions::WriteMode mode = Tervan::Graph::NodeActions::WriteMode::Overwrite) {
    Tervan::Graph::NodeActions::StartSerialization action;
    action.mPath = path.string();
    action.mWriteMode = mode;
    harness.GetStore().Dispatch(action);
}

// The window counts bytes of the file, not samples. A refused file shows as an exception out of
// Dispatch, which is how a caller tells refusal from acceptance.
inline void Restore(TestSupport::NodeHarness& harness,
                    const std::filesystem::path& path,
                    std::optional<Tervan::SampleInterval> window = std::nullopt) {
    Tervan::Graph::NodeActions::StartDeserialization action;
    action.mPath = path.string();
    action.mReadInterval = window;
    harness.GetStore().Dispatch(action);
}

inline void Discard(TestSupport::NodeHarness& harness, GraphTime olderThan) {
    Tervan::Graph::StoreActions::SetDiscardDataOlderThan action;
    action.mDiscardOlderThan = olderThan;
    harness.GetStore().Dispatch(action);
}

// The stream buffer iterators take the bytes raw, with no whitespace skipped. A file that cannot
// be opened reads as empty.
inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    // Truncating matters when a path is reused: the tail of a longer earlier file would otherwise
    // follow the new bytes. The stream closes on return, so a restore can follow directly.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a store file inside its block framing (each block a 32-bit little-endian length, then the bytes),
// from byte `begin` to byte `end` of the file.
inline std::vector<uint8_t> Payload(const std::vector<uint8_t>& file, size_t begin = 0, size_t end = SIZE_MAX) {
    // The default end is thus the end of the file. `begin` must fall on a block's length field,
    // because the loop reads the first four bytes there as a length.
    end = std::min(end, file.size());
    std::vector<uint8_t> payload;
    size_t position = begin;
    while (position < end) {
        uint32_t length = 0;
        // The bytes left are compared by subtraction, which cannot wrap since position is below
        // end here; adding a length near 4294967295 to the position could wrap where size_t has 32
        // bits.
        if (end - position < sizeof length) {
            throw std::runtime_error("torn block header");
        }
        // Copied because a block can start at an unaligned offset; the result is right on a
        // little-endian host. The bytes 3 0 0 0 a b c 0 0 0 0 give the payload a b c: the second
        // block is empty and adds nothing.
        std::memcpy(&length, file.data() + position, sizeof length);
        position += sizeof length;
        if (end - position < length) {
            throw std::runtime_error("torn block");
        }
        payload.insert(payload.end(), file.begin() + static_cast<std::ptrdiff_t>(position),
                       file.begin() + static_cast<std::ptrdiff_t>(position + length));
        position += length;
    }
    return payload;
}

// The byte form a collection holding these chunks with this configuration writes.
template <typename Kind>
std::vector<uint8_t> CollectionForm(const SamplingConfiguration& configuration,
                                    const std::vector<std::shared_ptr<const typename Kind::Chunk>>& chunks) {
    typename Kind::Collection collection({});
    collection.SetSamplingConfiguration(configuration);
    for (const auto& chunk : chunks) {
        // Passes a new pointer to the same chunk, so the caller's list keeps its own.
        collection.AddData(std::shared_ptr<const typename Kind::Chunk>(chunk));
    }
    std::vector<uint8_t> bytes;
    {
        // Blocks are joined without their lengths. Each signed byte converts modulo 256, so -1
        // arrives as 255.
        Tervan::Graph::SerializationStream stream(
            [&](const Tervan::Graph::SerializationStream&, std::vector<int8_t> block) {
                bytes.insert(bytes.end(), block.begin(), block.end());
            },
            [](const Tervan::Graph::SerializationStream&) {});
        collection.Serialize(stream);
        stream.Close();
    }
    return bytes;
}

// Works at unaligned offsets and reads in the host's byte order. The caller must keep offset plus
// the size of Value within the bytes, and Value must be trivially copyable.
template <typename Value>
Value ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
    Value value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The width follows the argument's type: a plain 1 is an int and overwrites four bytes on common
// platforms, so name Value or cast for a field of another width.
template <typename Value>
void WriteAt(std::vector<uint8_t>& bytes, size_t offset, Value value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Checks that `chunk` holds what `expected` holds, sample by sample.
template <typename Kind>
void ExpectSameSamples(const typename Kind::Chunk& chunk, const typename Kind::Chunk& expected) {
    // Equal counts come first so that the loop's index is valid in both chunks. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(chunk.GetSampleCount(), expected.GetSampleCount());
    for (uint64_t i = 0; i < chunk.GetSampleCount(); ++i) {
        ASSERT_EQ(Kind::ValueOf(chunk, i), Kind::ValueOf(expected, i)) << "sample " << i;
    }
}

} // namespace StoreTest
