// Fuzzing of the store restore: seeded mutations of valid spill files of both store kinds go through the real restore
// path (StartDeserialization dispatched into a store), and every outcome is checked as a client would meet it. A
// refused file leaves the store as it was; an accepted one gives a state that still converts to JSON, a memory figure
// that counts what the store holds and stays near the file's size, and a store that spills a file that restores again.
// A failed check, a sanitizer report or a hang is a finding; refusals are the expected outcome for most inputs.
//
// Every test run fuzzes briefly with a fixed seed. By hand, longer and with other sequences:
//   VELOCORE_FUZZ_SECONDS=600 VELOCORE_FUZZ_SEED=7 nodes/stores/tests/StoreRestoreFuzzTest
// A finding prints the seed and the round, so that it can be replayed.

#include "StoreTestSupport.h"

#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"
#include "tervan_base/TervanException.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace StoreTest;
using Tervan::SampleInterval;
using Tervan::Graph::NodeActions::WriteMode;
using TestSupport::NodeHarness;
using TestSupport::StdoutCapture;
using TestSupport::TempDirectory;

constexpr uint64_t kDefaultRounds = 250;

uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// Values that sit at the edges of what the fields of a spill file mean: counts, sample numbers, rates and times.
const uint64_t kInterestingWords[] = {
    0,
    1,
    2,
    0x7FFFFFFF,
    0xFFFFFFFF,
    uint64_t{1} << 32,
    (uint64_t{1} << 63) - 1,
    uint64_t{1} << 63,
    (uint64_t{1} << 63) + 1055,
    ~uint64_t{0},
    0x7FF8000000000000, // NaN
    0x7FF0000000000000, // infinity
    0xFFF0000000000000, // minus infinity
    0x8000000000000000, // minus zero
    0x7FEFFFFFFFFFFFFF, // the largest double
    0x0000000000000001, // the smallest subnormal
};

std::vector<uint8_t> Mutate(std::vector<uint8_t> file, std::mt19937_64& random) {
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int edit = 0; edit < edits; ++edit) {
        const size_t at = file.empty() ? 0 : random() % file.size();
        switch (random() % 8) {
            case 0:
                if (!file.empty()) {
                    file[at] ^= static_cast<uint8_t>(1U << (random() % 8));
                }
                break;
            case 1:
                if (!file.empty()) {
                    file[at] = static_cast<uint8_t>(random());
                }
                break;
            case 2:
            case 3: {
                // A whole value, where a field may start.
                const uint64_t word = kInterestingWords[random() % std::size(kInterestingWords)];
                const size_t start = at - at % (random() % 2 == 0 ? 8 : 4);
                for (size_t i = 0; i < sizeof word && start + i < file.size(); ++i) {
                    file[start + i] = static_cast<uint8_t>(word >> (8 * i));
                }
                break;
            }
            case 4:
                file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
                break;
            case 5:
                if (!file.empty()) {
                    file.erase(
                        file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + 1 + random() % 16)));
                }
                break;
            case 6:
                file.resize(at);
                break;
            default:
                // The first block's length, a little off.
                if (file.size() >= 4) {
                    uint32_t length = 0;
                    std::memcpy(&length, file.data(), sizeof length);
                    length += static_cast<uint32_t>(static_cast<int>(random() % 17) - 8);
                    std::memcpy(file.data(), &length, sizeof length);
                }
                break;
        }
    }
    return file;
}

// Restores inputs into a store of the kind, one at a time, and checks each outcome.
template <typename Kind>
class RestoreFuzzer {
public:
    explicit RestoreFuzzer(const std::filesystem::path& directory)
        : mInput(directory / "input.bin"), mAgain(directory / "again.bin"), mStore(MakeStore()) {}

    // Returns whether the input was accepted.
    bool Run(const std::vector<uint8_t>& file, const std::optional<SampleInterval>& window) {
        WriteFileBytes(mInput, file);
        bool accepted = false;
        {
            StdoutCapture capture;
            try {
                Restore(*mStore, mInput, window);
                accepted = true;
            } catch (const std::runtime_error&) {
                // The file classes', the collection's and the store's refusals.
            } catch (const Tervan::TervanException&) {
                // The digital encoding's refusal of a sequence that does not hold together.
            } catch (const std::exception& error) {
                ADD_FAILURE() << "a restore failed with " << typeid(error).name() << ": " << error.what();
            }
        }
        mStore->WaitForQueuedActions();
        // The state must still convert: otherwise every reply of the session would be lost.
        std::string json;
        EXPECT_NO_THROW(json = mStore->GetStateJson());
        if (accepted) {
            CheckAccepted(file.size());
            mStore = MakeStore();
        } else {
            CheckUnchanged();
        }
        return accepted;
    }

private:
    static std::unique_ptr<NodeHarness> MakeStore() {
        return std::make_unique<NodeHarness>(std::make_unique<typename Kind::Store>());
    }

    void CheckUnchanged() {
        const auto api = GetApi<Kind>(*mStore);
        EXPECT_EQ(api->GetReader().GetSampleInterval().mEnd, 0);
        EXPECT_FALSE(api->HasSamplingConfiguration());
        EXPECT_EQ(mStore->GetStateAs<typename Kind::State>()->mSamplingConfiguration, Tervan::SamplingConfiguration{});
        EXPECT_EQ(mStore->GetMemoryTotal(), 0);
    }

    void CheckAccepted(uint64_t fileBytes) {
        const auto api = GetApi<Kind>(*mStore);
        const auto configuration = api->GetSamplingConfiguration();
        EXPECT_TRUE(std::isfinite(configuration.mSampleRate) && configuration.mSampleRate > 0.0);
        // A restored store's chunks take the table's indexes from 0, each continuing the one before.
        const auto reader = api->GetReader();
        const auto interval = reader.GetSampleInterval();
        uint64_t chunks = 0;
        int64_t held = 0;
        int64_t sample = interval.mBegin;
        for (;; ++chunks) {
            std::optional<Tervan::Graph::SampleData<typename Kind::Chunk>> entry;
            try {
                entry = reader.GetChunk(chunks);
            } catch (const std::range_error&) {
                break;
            }
            EXPECT_EQ(entry->mFirstSample, sample);
            sample = entry->mEndSample;
            held += static_cast<int64_t>(entry->mData->GetMemoryBytes());
        }
        EXPECT_EQ(sample, interval.mEnd);
        // The figure counts what the store holds, which stays near what the file holds.
        EXPECT_EQ(mStore->GetMemoryTotal(), held);
        EXPECT_LE(static_cast<uint64_t>(held), 4 * fileBytes + 512 * chunks);

        // What was accepted spills a file that restores to the same store.
        Spill(*mStore, mAgain);
        auto again = MakeStore();
        Restore(*again, mAgain);
        const auto restored = GetApi<Kind>(*again);
        EXPECT_EQ(restored->GetSamplingConfiguration(), configuration);
        EXPECT_EQ(restored->GetReader().GetSampleInterval().mBegin, interval.mBegin);
        EXPECT_EQ(restored->GetReader().GetSampleInterval().mEnd, interval.mEnd);
        // Counted afresh: where its blocks landed may differ, what they hold does not by much.
        EXPECT_LE(static_cast<uint64_t>(again->GetMemoryTotal()), 4 * fileBytes + 512 * chunks);
    }

    const std::filesystem::path mInput;
    const std::filesystem::path mAgain;
    std::unique_ptr<NodeHarness> mStore;
};

// Valid spill files of the kind, of several shapes: the seeds of the mutations.
template <typename Kind>
std::vector<std::vector<uint8_t>> Seeds(const std::filesystem::path& directory) {
    std::vector<std::vector<uint8_t>> seeds;
    const auto spill = [&](NodeHarness& store, WriteMode mode = WriteMode::Overwrite) {
        const auto path = directory / "seed.bin";
        Spill(store, path, mode);
        return ReadFileBytes(path);
    };
    const auto filled = [](std::vector<uint64_t> counts) {
        auto store = MakeStarted<Kind>();
        store->Push(MakeConfiguration(8000.0, TimeAt(1700000000000, 0.5), 2.5));
        int seed = 0;
        for (const uint64_t count : counts) {
            store->Push(Kind::MakeChunk(count, ++seed));
        }
        store->RunUntilIdle();
        return store;
    };
    seeds.push_back(spill(*filled({})));
    seeds.push_back(spill(*filled({800, 0, 400})));
    seeds.push_back(spill(*filled({16, 24, 8, 64, 0, 32, 16, 8})));
    {
        auto store = filled({800, 400, 8000});
        Discard(*store, TimeAt(1700000000000, 0.5) + 1199.0 / 8000.0);
        seeds.push_back(spill(*store));
    }
    {
        // Two stores in one file, as a client spills several stores.
        auto first = filled({40});
        auto second = filled({800, 0, 400});
        spill(*first);
        seeds.push_back(spill(*second, WriteMode::Append));
    }
    return seeds;
}

template <typename Kind>
void Fuzz(const char* name) {
    const uint64_t seed = EnvironmentNumber("VELOCORE_FUZZ_SEED", 1);
    const uint64_t seconds = EnvironmentNumber("VELOCORE_FUZZ_SECONDS", 0);
    const uint64_t rounds = seconds > 0 ? std::numeric_limits<uint64_t>::max() : kDefaultRounds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A restore that never ends is a finding too.
    TestSupport::Watchdog watchdog(std::chrono::seconds(seconds + 600), "restore fuzzing");

    TempDirectory directory;
    const auto seeds = Seeds<Kind>(directory.Path());
    RestoreFuzzer<Kind> fuzzer(directory.Path());
    // Every seed is accepted as it is.
    for (const auto& file : seeds) {
        ASSERT_TRUE(fuzzer.Run(file, std::nullopt));
    }
    std::mt19937_64 random(seed);
    uint64_t accepted = 0;
    uint64_t round = 0;
    for (; round < rounds && (seconds == 0 || std::chrono::steady_clock::now() < end); ++round) {
        const auto& base = seeds[random() % seeds.size()];
        auto file = Mutate(base, random);
        std::optional<SampleInterval> window;
        if (random() % 4 == 0) {
            // A byte window near the file's own bounds.
            const auto size = static_cast<int64_t>(file.size());
            const int64_t begin = static_cast<int64_t>(random() % 3) == 0 ? 0 : static_cast<int64_t>(random() % 64);
            window = SampleInterval{begin, size - static_cast<int64_t>(random() % 16)};
        }
        SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed) + " round " + std::to_string(round));
        accepted += fuzzer.Run(file, window) ? 1 : 0;
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // Some mutations keep a file valid (a changed sample, say): the accepted path is exercised too.
    EXPECT_GT(accepted, 0u) << round << " rounds";
}

TEST(StoreRestoreFuzzTest, AnalogSpillFiles) {
    Fuzz<AnalogKind>("analog");
}

TEST(StoreRestoreFuzzTest, DigitalSpillFiles) {
    Fuzz<DigitalKind>("digital");
}

} // namespace
