// Writes a store file as a digital store node spills it, so that the end-to-end tests can restore a store from a
// file: the server takes no sample data from JSON.
//
//   store_file_writer <path> <sample rate> <sample-zero unix milliseconds> <first level 0|1> <chunk samples>
//                     <run length>...
//
// The runs alternate level from the first; the samples are cut into chunks of at most <chunk samples>. A run written
// <length>x<count> stands for <count> runs of <length> samples, so that a store of millions of transitions needs no
// argument list of that length.
#include "graph/actions/node/StartSerialization.h"
#include "graph/records/SamplingConfigurationData.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "stores/DigitalStore.h"
#include "support/NodeHarness.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Tervan::Digital::BitState;

// One chunk of runs alternating from `level`.
std::shared_ptr<const Tervan::Graph::DigitalData> Chunk(BitState level,
                                                        const std::vector<uint64_t>& runs,
                                                        int64_t rate) {
    std::vector<uint8_t> bytes;
    for (const uint64_t run : runs) {
        Tervan::Digital::AppendRunLength(bytes, run);
    }
    auto* copy = new uint8_t[bytes.size() + 1];
    std::memcpy(copy, bytes.data(), bytes.size());
    Tervan::Digital::ByteArray array(copy, bytes.size(), [](const uint8_t* data, uint64_t) { delete[] data; });
    return Tervan::Graph::DigitalData::FromSampleSequence(
        Tervan::Digital::SampleSequence::Create(std::move(array), level, rate, 1));
}

int Run(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: store_file_writer <path> <rate> <zero ms> <first level> <chunk samples> <run>...\n";
        return 2;
    }
    const std::string path = argv[1];
    const int64_t rate = std::stoll(argv[2]);
    const int64_t zeroMilliseconds = std::stoll(argv[3]);
    auto level = static_cast<BitState>(std::stoi(argv[4]) & 1);
    const uint64_t chunkSamples = std::stoull(argv[5]);

    TestSupport::NodeHarness harness(std::make_unique<Tervan::Graph::DigitalStore>());
    harness.AttachInput("in");
    if (!harness.Start()) {
        std::cerr << "the store did not start\n";
        return 1;
    }
    const Tervan::SamplingConfiguration configuration{static_cast<double>(rate),
                                                      Tervan::GraphTime::FromParts({zeroMilliseconds, 0.0})};
    harness.Push(std::make_shared<const Tervan::Graph::SamplingConfigurationData>(configuration, 0.0));

    std::vector<uint64_t> runs;
    uint64_t inChunk = 0;
    BitState chunkLevel = level;
    const auto flush = [&] {
        if (!runs.empty()) {
            harness.Push(Chunk(chunkLevel, runs, rate));
            runs.clear();
            inChunk = 0;
        }
    };
    const auto append = [&](uint64_t run) {
        while (run > 0) {
            // A run cut at a chunk's end goes on at its level in the next chunk.
            if (runs.empty()) {
                chunkLevel = level;
            }
            const uint64_t part = std::min(run, chunkSamples - inChunk);
            runs.push_back(part);
            inChunk += part;
            run -= part;
            if (inChunk == chunkSamples) {
                flush();
            }
        }
        level = static_cast<BitState>(level ^ 1U);
    };
    for (int argument = 6; argument < argc; ++argument) {
        const std::string text = argv[argument];
        const auto times = text.find('x');
        const uint64_t length = std::stoull(text.substr(0, times));
        const uint64_t count = times == std::string::npos ? 1 : std::stoull(text.substr(times + 1));
        for (uint64_t repeat = 0; repeat < count; ++repeat) {
            append(length);
        }
    }
    flush();
    harness.RunUntilIdle();

    Tervan::Graph::NodeActions::StartSerialization spill;
    spill.mPath = path;
    harness.GetStore().Dispatch(spill);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "store_file_writer: " << error.what() << "\n";
        return 1;
    }
}
