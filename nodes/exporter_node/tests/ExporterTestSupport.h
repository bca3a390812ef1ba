/*
 * Builds the input of an export test and reads back its output. Samples are cut into chunks and
 * appended to a collection, the collection goes into a store interface, and MakeExporter hands
 * that to a node in a harness and starts it. Collections and requests default to the same sampling
 * configuration, so sample numbers in a request match positions in the collection; a test that
 * passes its own configuration must pass it to both. The file helpers work on raw bytes, so
 * results can be compared exactly.
 */
#pragma once

// What the export node suites share: stores of given samples split into chunks, requests by sample numbers, and an
// exporter in a node harness.

#include "exporter_node/ExporterNode.h"
#include "graph/records/BitState.h"
#include "graph/records/cancellation/CancelCompletedData.h"
#include "graph/records/export/ExportRequestData.h"
#include "graph/records/export/ExportResultData.h"
#include "graph/records/cancellation/RequestCancelData.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"
#include "support/DigitalChunks.h"
#include "support/NodeHarness.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace ExporterTest {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Digital::BitState;
using Tervan::Graph::AnalogDataCollection;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::ExportRequestData;
using Tervan::Graph::ExportResultData;

namespace Levels = Tervan::Digital::BitState_impl;

// Short names let a list such as {L, L, H} be read as a run of samples.
constexpr BitState L = Levels::Low;
constexpr BitState H = Levels::High;

// 1,000,000 samples per second; sample 0 at a round time.
inline const SamplingConfiguration kConfiguration{1e6, GraphTime::FromParts({1700000000000, 0.0})};

// One digital chunk holding `levels`; a chunk without samples when it is empty.
inline std::shared_ptr<const Tervan::Graph::DigitalData> DigitalChunk(const std::vector<BitState>& levels) {
    return TestSupport::DigitalChunkOfLevels(levels);
}

// Takes the values by value so that they can be moved into the shared, constant vector the chunk
// is made from.
inline std::shared_ptr<const Tervan::Graph::AnalogData> AnalogChunk(std::vector<int16_t> values) {
    return std::make_shared<const Tervan::Graph::AnalogData>(
        std::make_shared<const std::vector<int16_t>>(std::move(values)));
}

// `samples` appended in chunks of the given sizes (all in one chunk when none are given).
template <typename Collection, typename Sample, typename MakeChunk>
Collection CollectionOf(const std::vector<Sample>& samples,
                        std::vector<size_t> sizes,
                        MakeChunk makeChunk,
                        const SamplingConfiguration& configuration) {
    // With no samples either, this still makes one chunk of size 0, so the collection gets an
    // empty chunk instead of none.
    if (sizes.empty()) {
        sizes.push_back(samples.size());
    }
    Collection collection({});
    collection.SetSamplingConfiguration(configuration);
    size_t at = 0;
    for (const size_t size : sizes) {
        // Copies the samples [at, at + size) into a vector for makeChunk. Five samples with sizes
        // {2, 0, 3} give [0, 2), [2, 2) and [2, 5), so a 0 places an empty chunk between others.
        // The sizes must not add up to more than there are samples, as the iterators are formed
        // without a bounds check.
        collection.AddData(makeChunk(std::vector<Sample>(samples.begin() + static_cast<ptrdiff_t>(at),
                                                         samples.begin() + static_cast<ptrdiff_t>(at + size))));
        at += size;
    }
    // Reports sizes that leave samples over. It has to be an EXPECT: the ASSERT macros return
    // without a value and don't compile in a function that returns a collection.
    EXPECT_EQ(at, samples.size());
    return collection;
}

inline DigitalDataCollection DigitalCollectionOf(const std::vector<BitState>& levels,
                                                 std::vector<size_t> sizes = {},
                                                 const SamplingConfiguration& configuration = kConfiguration) {
    // Only the collection type is named; the sample and chunk maker types are deduced from the
    // arguments.
    return CollectionOf<DigitalDataCollection>(levels, std::move(sizes), DigitalChunk, configuration);
}

inline AnalogDataCollection AnalogCollectionOf(const std::vector<int16_t>& values,
                                               std::vector<size_t> sizes = {},
                                               const SamplingConfiguration& configuration = kConfiguration) {
    return CollectionOf<AnalogDataCollection>(values, std::move(sizes), AnalogChunk, configuration);
}

// A request for the samples [first, end) by the sampling configuration given.
inline std::shared_ptr<ExportRequestData> Request(uint64_t id,
                                                  int64_t first,
                                                  int64_t end,
                                                  std::optional<std::string> destination = std::nullopt,
                                                  std::optional<double> resampleRate = std::nullopt,
                                                  const SamplingConfiguration& configuration = kConfiguration) {
    auto request = std::make_shared<ExportRequestData>();
    request->mId = id;
    // Both ends are turned into times by the same configuration. At the default rate, first 10 and
    // end 20 span 10 microseconds and mean the ten samples 10 to 19. The configuration has to be
    // the collection's own, or the times point at other samples.
    request->mInterval = {configuration.SampleToTime(first), configuration.SampleToTime(end)};
    request->mDestinationPath = std::move(destination);
    request->mResampleRate = resampleRate;
    return request;
}

// `id` belongs to the cancellation itself, while `requestId` must equal the mId of the request to
// be cancelled.
inline std::shared_ptr<Tervan::Graph::RequestCancelData> Cancel(uint64_t id, uint64_t requestId) {
    auto cancel = std::make_shared<Tervan::Graph::RequestCancelData>();
    cancel->mId = id;
    cancel->mRequestId = requestId;
    return cancel;
}

// An exporter of the kind in a harness, "in" and "out" attached; started when a store interface is given.
template <typename Node, typename Api>
std::unique_ptr<TestSupport::NodeHarness> MakeExporter(std::unique_ptr<Api> api, size_t threads = 1) {
    // The ports are attached before the store interface is set and the node started, so the node
    // finds both when it starts. Node must be named by the caller; Api is deduced from the
    // pointer, but has to be named too when a plain nullptr is passed.
    auto harness = std::make_unique<TestSupport::NodeHarness>(std::make_unique<Node>(), threads);
    harness->AttachInput("in");
    harness->AttachOutput("out");
    // Without a store interface the harness comes back attached but not started, which leaves the
    // remaining steps to the test.
    if (api != nullptr) {
        harness->SetApi(std::move(api));
        // A failed start marks the test as failed, but the harness is still returned.
        EXPECT_TRUE(harness->Start());
    }
    return harness;
}

// Gives a started exporter on the default single thread; a test that needs more threads calls
// MakeExporter itself.
inline std::unique_ptr<TestSupport::NodeHarness> DigitalExporter(const DigitalDataCollection& collection) {
    return MakeExporter<Tervan::Graph::DigitalExporterNode>(
        std::make_unique<Tervan::Graph::DigitalStoreApi>(collection));
}

inline std::unique_ptr<TestSupport::NodeHarness> AnalogExporter(const AnalogDataCollection& collection) {
    return MakeExporter<Tervan::Graph::AnalogExporterNode>(std::make_unique<Tervan::Graph::AnalogStoreApi>(collection));
}

inline std::string ReadFile(const std::filesystem::path& path) {
    // Binary mode keeps line ends and other bytes as they are on disk. A file that can't be opened
    // reads as an empty string, so a comparison with "" doesn't prove that the file exists.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    // Replaces existing content. The temporary stream is destroyed at the end of the statement,
    // which flushes and closes the file before the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// The bytes of the values as the export files hold them.
template <typename Value>
std::string BytesOf(const std::vector<Value>& values) {
    // Copies the values in the machine's own byte order: the int16_t 1 becomes the bytes 01 00 on
    // a little-endian machine. Value should be a plain number type, since padding or pointers
    // would be copied as well.
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(Value));
}

// The names in a directory, sorted.
inline std::vector<std::string> Entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted to be comparable with a
    // literal list. Subdirectories count by name but are not entered, and a missing directory
    // throws.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace ExporterTest
