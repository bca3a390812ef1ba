#include "StoreTestSupport.h"

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace StoreTest;
using Tervan::SampleInterval;
using Tervan::Graph::SampleData;
using TestSupport::NodeHarness;
using TestSupport::StdoutCapture;
using TestSupport::TempDirectory;
using TestSupport::Watchdog;

constexpr const char* kRestoreIntoData = "Cannot restore into a store that already holds data";
constexpr const char* kRestoreAfterInput =
    "Cannot restore into a store whose input has delivered a sampling configuration";

// The chunks of a reader: contiguous sample numbers from its first to its end sample.
template <typename Kind>
void ExpectContiguous(const typename Kind::Api& api, const std::string& what) {
    const auto reader = api.GetReader();
    const auto samples = reader.GetSampleInterval();
    if (samples.mBegin == samples.mEnd) {
        return;
    }
    int64_t next = samples.mBegin;
    for (uint64_t index = 0; next < samples.mEnd; ++index) {
        SampleData<typename Kind::Chunk> entry;
        try {
            entry = reader.GetChunk(index);
        } catch (const std::range_error&) {
            // Below the first visible chunk (a discard hid it).
            continue;
        }
        if (entry.mEndSample <= samples.mBegin) {
            continue;
        }
        ASSERT_EQ(entry.mFirstSample, next) << what;
        ASSERT_EQ(static_cast<uint64_t>(entry.mEndSample - entry.mFirstSample), entry.mData->GetSampleCount()) << what;
        next = entry.mEndSample;
    }
    EXPECT_EQ(next, samples.mEnd) << what;
}

// The message a restore was refused with, or "" when it was taken; its line is kept off the output.
std::string RestoreRefusal(NodeHarness& harness, const std::filesystem::path& path) {
    StdoutCapture capture;
    try {
        Restore(harness, path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// A busy wait: on a loaded machine each yield may give the processor away for a whole time slice.
void BusyWait(std::chrono::microseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
    }
}

template <typename Kind>
class StoreConcurrencyTest : public ::testing::Test {};

using Kinds = ::testing::Types<AnalogKind, DigitalKind>;
TYPED_TEST_SUITE(StoreConcurrencyTest, Kinds);

// Passes append while files are written, data discarded and readers taken on other threads: every file restores
// into a store whose chunks continue without gaps and whose header matches its configuration.
TYPED_TEST(StoreConcurrencyTest, SpillsWhileAppendingGiveWholeSnapshots) {
    Watchdog watchdog(std::chrono::seconds(60), "spill while appending");
    TempDirectory directory;
    auto harness = MakeStarted<TypeParam>(2);
    const GraphTime zero = TimeAt(1000);
    harness->Push(MakeConfiguration(8000.0, zero, 1.5));
    harness->RunUntilIdle();
    const auto api = GetApi<TypeParam>(*harness);

    constexpr int kChunks = 400;
    constexpr int kSpills = 12;
    std::latch start(3);
    std::atomic<bool> appending{true};
    std::thread appender([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kChunks; ++i) {
            harness->Push(TypeParam::MakeChunk(64, i));
            harness->Execute();
        }
        appending = false;
    });
    std::thread discarder([&] {
        start.arrive_and_wait();
        int64_t sample = 0;
        while (appending) {
            const auto reader = api->GetReader();
            if (reader.GetSampleInterval().mEnd > sample + 1000) {
                sample += 500;
                Discard(*harness, zero + static_cast<double>(sample) / 8000.0);
            }
            ExpectContiguous<TypeParam>(*api, "while appending");
        }
    });
    start.arrive_and_wait();
    for (int i = 0; i < kSpills; ++i) {
        Spill(*harness, directory / ("spill" + std::to_string(i) + ".bin"));
    }
    appender.join();
    discarder.join();

    for (int i = 0; i < kSpills; ++i) {
        NodeHarness restored(std::make_unique<typename TypeParam::Store>());
        Restore(restored, directory / ("spill" + std::to_string(i) + ".bin"));
        const auto restoredApi = GetApi<TypeParam>(restored);
        EXPECT_EQ(restoredApi->GetSamplingConfiguration(), (SamplingConfiguration{8000.0, zero}));
        ExpectContiguous<TypeParam>(*restoredApi, "restored " + std::to_string(i));
    }
}

// A restore racing the first appends (chunks that no record announced) either wins (the appends follow the restored
// data) or is refused; the store never holds a mix that overlaps.
TYPED_TEST(StoreConcurrencyTest, RestoreRacingAppendsIsAllOrNothing) {
    Watchdog watchdog(std::chrono::seconds(60), "restore racing appends");
    TempDirectory directory;
    const auto path = directory / "source.bin";
    {
        auto source = MakeStarted<TypeParam>();
        source->Push(MakeConfiguration(8000.0, TimeAt(5)));
        for (int i = 0; i < 50; ++i) {
            source->Push(TypeParam::MakeChunk(64, i));
        }
        source->RunUntilIdle();
        Spill(*source, path);
    }

    int restoredCount = 0;
    int refusedCount = 0;
    for (int round = 0; round < 20; ++round) {
        watchdog.Progress();
        auto harness = MakeStarted<TypeParam>(2);
        std::latch start(2);
        std::thread appender([&] {
            start.arrive_and_wait();
            // Later and later starts, so that both sides win some rounds.
            BusyWait(std::chrono::microseconds(round * 25));
            for (int i = 0; i < 20; ++i) {
                harness->Push(TypeParam::MakeChunk(8, i));
                harness->Execute();
            }
        });
        start.arrive_and_wait();
        const std::string failure = RestoreRefusal(*harness, path);
        appender.join();
        const auto api = GetApi<TypeParam>(*harness);
        const auto reader = api->GetReader();
        if (failure.empty()) {
            ++restoredCount;
            EXPECT_EQ(reader.GetSampleInterval().mEnd, 50 * 64 + 20 * 8);
            EXPECT_EQ(reader.GetChunk(0).mData->GetSampleCount(), 64u);
        } else {
            ++refusedCount;
            EXPECT_EQ(failure, kRestoreIntoData);
            EXPECT_EQ(reader.GetSampleInterval().mEnd, 20 * 8);
        }
        ExpectContiguous<TypeParam>(*api, "round " + std::to_string(round));
    }
    EXPECT_EQ(restoredCount + refusedCount, 20);
}

// A sampling configuration of another rate racing a restore into a store that holds nothing: whichever the store
// handles first wins whole. Either the restore comes first, and the restored samples keep the rate they were stored at
// (the record is refused, as one at another rate is while samples are held), or the record does, and the restore is
// refused (it would replace the configuration the capture's chunks are stored under).
TYPED_TEST(StoreConcurrencyTest, ConfigurationRacingARestoreNeverRetimesTheRestoredSamples) {
    Watchdog watchdog(std::chrono::seconds(60), "configuration racing a restore");
    TempDirectory directory;
    const auto path = directory / "source.bin";
    const SamplingConfiguration stored{8000.0, TimeAt(5)};
    const SamplingConfiguration captured{4000.0, TimeAt(5)};
    {
        auto source = MakeStarted<TypeParam>();
        source->Push(MakeConfiguration(stored.mSampleRate, stored.mSampleZeroTime));
        for (int i = 0; i < 20; ++i) {
            source->Push(TypeParam::MakeChunk(64, i));
        }
        source->RunUntilIdle();
        Spill(*source, path);
    }
    for (int round = 0; round < 30; ++round) {
        watchdog.Progress();
        auto harness = MakeStarted<TypeParam>(2);
        std::latch start(2);
        std::thread capture([&] {
            harness->Push(MakeConfiguration(captured.mSampleRate, captured.mSampleZeroTime));
            start.arrive_and_wait();
            harness->Execute();
        });
        start.arrive_and_wait();
        const std::string failure = RestoreRefusal(*harness, path);
        capture.join();
        const auto api = GetApi<TypeParam>(*harness);
        if (failure.empty()) {
            EXPECT_EQ(api->GetSamplingConfiguration(), stored) << "round " << round;
            EXPECT_EQ(api->GetReader().GetSampleInterval().mEnd, 20 * 64) << "round " << round;
        } else {
            EXPECT_EQ(failure, kRestoreAfterInput) << "round " << round;
            EXPECT_EQ(api->GetSamplingConfiguration(), captured) << "round " << round;
            EXPECT_EQ(api->GetReader().GetSampleInterval().mEnd, 0) << "round " << round;
        }
    }
}

// A restore of a file that holds a rate and no sample, racing a capture whose record and chunks arrive on the input:
// the capture's chunks are stored only under the record that preceded them, never at the file's rate. Either the
// restore comes first, and the capture's record, meeting a store without samples, is taken at its own rate; or the
// record does, and the restore is refused (also when the first chunks are stored by then).
TYPED_TEST(StoreConcurrencyTest, ARestoreRacingACaptureNeverRetimesTheCapture) {
    Watchdog watchdog(std::chrono::seconds(60), "restore racing a capture");
    TempDirectory directory;
    const auto path = directory / "rate-only.bin";
    const SamplingConfiguration file{1000000.0, TimeAt(0)};
    {
        auto source = MakeStarted<TypeParam>();
        source->Push(MakeConfiguration(file.mSampleRate, file.mSampleZeroTime));
        source->RunUntilIdle();
        Spill(*source, path);
    }
    const SamplingConfiguration captured{20000000.0, TimeAt(0)};
    int restored = 0;
    int refused = 0;
    for (int round = 0; round < 40; ++round) {
        watchdog.Progress();
        auto harness = MakeStarted<TypeParam>(2);
        std::latch start(2);
        std::thread capture([&] {
            start.arrive_and_wait();
            // Later and later starts, so that both sides win some rounds.
            BusyWait(std::chrono::microseconds((round % 10) * 20));
            harness->Push(MakeConfiguration(captured.mSampleRate, captured.mSampleZeroTime));
            for (int i = 0; i < 20; ++i) {
                harness->Push(TypeParam::MakeChunk(64, i));
                harness->Execute();
            }
            harness->RunUntilIdle();
        });
        start.arrive_and_wait();
        const std::string failure = RestoreRefusal(*harness, path);
        capture.join();
        const auto api = GetApi<TypeParam>(*harness);
        EXPECT_EQ(api->GetSamplingConfiguration(), captured) << "round " << round;
        EXPECT_EQ(api->GetReader().GetSampleInterval(), (SampleInterval{0, 20 * 64})) << "round " << round;
        harness->WaitForQueuedActions();
        EXPECT_EQ(harness->template GetStateAs<typename TypeParam::State>()->mDataInterval,
                  captured.SampleRangeToTimeRange({0, 20 * 64}))
            << "round " << round;
        if (failure.empty()) {
            ++restored;
        } else {
            ++refused;
            EXPECT_TRUE(failure == kRestoreAfterInput || failure == kRestoreIntoData) << failure;
        }
    }
    EXPECT_EQ(restored + refused, 40);
}

// Readers released on other threads after the store is gone free their chunks without reaching the store.
TYPED_TEST(StoreConcurrencyTest, ReadersOutliveTheStoreOnOtherThreads) {
    Watchdog watchdog(std::chrono::seconds(60), "readers outlive the store");
    constexpr int kThreads = 4;
    auto harness = MakeStarted<TypeParam>(2);
    const GraphTime zero = TimeAt(0);
    harness->Push(MakeConfiguration(8000.0, zero));
    for (int i = 0; i < 8; ++i) {
        harness->Push(TypeParam::MakeChunk(64, i));
    }
    harness->RunUntilIdle();
    auto api = GetApi<TypeParam>(*harness);

    std::latch taken(kThreads + 1);
    std::latch storeGone(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::optional reader(api->GetReader());
            taken.arrive_and_wait();
            storeGone.arrive_and_wait();
            EXPECT_EQ(reader->GetSampleInterval().mEnd, 512);
            reader.reset();
        });
    }
    taken.arrive_and_wait();
    // Everything is discarded while the readers still hold it; the store then goes.
    Discard(*harness, zero + 511.0 / 8000.0);
    harness.reset();
    storeGone.arrive_and_wait();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(api->GetReader().GetSampleInterval().mEnd, 0);
    api.reset();
}

} // namespace
