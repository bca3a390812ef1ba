/*
 * Exercises a collection that stores sample chunks under running sample numbers and hands out
 * reader registrations, first through its internals and its table, then through the public
 * handles. Most tests follow one path: chunks are appended, a reader registers and gets a fixed
 * view, a discard hides old chunks, and a hidden chunk is released once no reader holds it. A
 * callback log records what was added and released, and since chunk values equal their sample
 * numbers, a lookup can be checked against the data itself. Further tests write the collection to
 * memory, compare the bytes, and read back good and damaged forms. The last two run appends,
 * lookups, discards and destruction on several threads, where a watchdog guards against hangs.
 */
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/SampleData.h"
#include "sample_data/detail/AnalogDataCollectionInternals.h"
#include "sample_data/detail/DigitalDataCollectionInternals.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include "ErrorMessageSupport.h"
#include "MemoryStreamSupport.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using SampleDataTest::ByteCursor;
using SampleDataTest::ByteWriter;
using SampleDataTest::ErrorOf;
using SampleDataTest::kBadIndex;
using SampleDataTest::kDestroyed;
using SampleDataTest::kReadError;
using SampleDataTest::kSampleOutOfRange;
using SampleDataTest::MemoryFile;
using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogDataCollection;
using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::SampleData;
using Internals = Tervan::Graph::Detail::AnalogDataCollectionInternals;
using Table = Internals::Table;
using Registration = Internals::ReaderRegistration;
using Entry = SampleData<AnalogData>;
using Span = std::pair<int64_t, int64_t>;

// A chunk whose samples are their absolute sample numbers (modulo 2^15), so a reader can check its numbering.
std::shared_ptr<const AnalogData> NumberedChunk(uint64_t count, int64_t firstSample = 0) {
    auto samples = std::make_shared<std::vector<int16_t>>(count);
    // The sum is formed unsigned and masked to 15 bits, so a negative or huge `firstSample` wraps
    // without undefined behaviour and the cast never yields a negative value. Sample 800179, for
    // instance, is stored as 800179 - 24 * 32768 = 13747.
    for (uint64_t i = 0; i < count; ++i) {
        (*samples)[i] = static_cast<int16_t>((static_cast<uint64_t>(firstSample) + i) & 0x7FFF);
    }
    return std::make_shared<const AnalogData>(std::move(samples));
}

// Records the callbacks; they may run on any thread.
struct CallbackLog {
    std::mutex mutex; // guards the lists; taken inside the collection's locks
    // Spans are half-open, first sample to end sample, in the order the callbacks came. A chunk
    // without samples shows up as an equal pair such as {150, 150}.
    std::vector<Span> added;
    std::vector<Span> released;
    // Runs parallel to `released`: entry i is the thread that reported span i, so both must be
    // pushed under the same lock.
    std::vector<std::thread::id> releasedOn;

    // The returned function keeps a bare pointer to this log. Declare the log before the
    // collection that gets the function, so that it is still there for a late callback.
    std::function<void(const Entry&)> Added() {
        return [this](const Entry& entry) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(entry.mData);
            added.emplace_back(entry.mFirstSample, entry.mEndSample);
        };
    }
    std::function<void(const Entry&)> Released() {
        return [this](const Entry& entry) {
            std::lock_guard lock(mutex);
            // The entry must still own its chunk when it is reported as released; the callback
            // comes before the data is let go.
            EXPECT_TRUE(entry.mData);
            released.emplace_back(entry.mFirstSample, entry.mEndSample);
            releasedOn.push_back(std::this_thread::get_id());
        };
    }
    // Hands back a copy made under the lock, so a test can compare it while callbacks go on adding
    // to the list.
    std::vector<Span> AddedSpans() {
        std::lock_guard lock(mutex);
        return added;
    }
    std::vector<Span> ReleasedSpans() {
        std::lock_guard lock(mutex);
        return released;
    }
};

std::shared_ptr<Internals> MakeCollection(CallbackLog& log) {
    return std::make_shared<Internals>(log.Added(), log.Released());
}

// RegisterReader returns the registration together with the sampling configuration; only the
// registration is kept. Used as a temporary, as in `Spans(Register(*collection))`, it unregisters
// at the end of the statement and so holds no chunk afterwards.
Registration Register(const Internals& collection) {
    return collection.RegisterReader().first;
}

// The spans of every chunk of a registration.
std::vector<Span> Spans(const Registration& registration) {
    std::vector<Span> spans;
    // Chunk indexes are absolute and do not restart after a discard, so the loop begins at the
    // first visible index rather than at 0. Indexing throws once the collection is gone, so this
    // works only while it lives.
    for (uint64_t i = registration.GetFirstChunkIndex(); i < registration.GetEndChunkIndex(); ++i) {
        spans.emplace_back(registration[i].mFirstSample, registration[i].mEndSample);
    }
    return spans;
}

// Appends chunks numbered on from `firstSample`, which must be the collection's running count.
void Append(Internals& collection, std::initializer_list<uint64_t> counts, int64_t firstSample = 0) {
    // `firstSample` picks only the values inside the chunks; the collection numbers them from its
    // own count. With {100, 50} the values run 0 to 99 and then 100 to 149. Tests that never look
    // at the values may leave it at 0.
    for (const uint64_t count : counts) {
        collection.AddData(NumberedChunk(count, firstSample));
        firstSample += static_cast<int64_t>(count);
    }
}

// The chunk of zero samples still takes an index, gets the span {150, 150} and is reported as
// added, while the chunk after it also starts at 150. A null chunk is refused with an exception.
TEST(DataCollectionTest, AppendsNumberChunksFromTheRunningCount) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    Append(*collection, {100, 50, 0, 10});
    const auto reader = Register(*collection);
    EXPECT_EQ(Spans(reader), (std::vector<Span>{{0, 100}, {100, 150}, {150, 150}, {150, 160}}));
    EXPECT_EQ(reader.GetFirstSample(), 0);
    EXPECT_EQ(reader.GetEndSample(), 160);
    EXPECT_EQ(log.AddedSpans(), Spans(reader));
    EXPECT_TRUE(log.ReleasedSpans().empty());
    EXPECT_THROW(collection->AddData(nullptr), std::invalid_argument);
}

// Three readers registered around two rounds of appends must each keep the end they saw when
// registering: 0, 150 and 175 samples.
TEST(DataCollectionTest, ReaderIsASnapshot) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    const auto empty = Register(*collection);
    Append(*collection, {100, 50});
    const auto before = Register(*collection);
    Append(*collection, {25});
    const auto after = Register(*collection);
    EXPECT_EQ(empty.GetEndChunkIndex(), 0u);
    EXPECT_EQ(empty.GetEndSample(), 0);
    EXPECT_EQ(before.GetEndChunkIndex(), 2u);
    EXPECT_EQ(before.GetEndSample(), 150);
    EXPECT_EQ(after.GetEndSample(), 175);
    // Index 2 and sample 150 exist in the collection by now, but they came after `before`
    // registered, so its lookups must refuse them while `after` finds them.
    EXPECT_EQ(ErrorOf([&] { before[2]; }), kBadIndex);
    EXPECT_EQ(ErrorOf([&] { before.FindChunkIndex(150); }), kSampleOutOfRange);
    EXPECT_EQ(after.FindChunkIndex(150), 2u);
}

TEST(DataCollectionTest, ReaderIdsStartAtZeroAndAreNeverReused) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        // The temporary registration is gone before the next one is made, so an implementation
        // that recycled free ids would give 0 again here.
        ids.push_back(Register(*collection).GetId());
    }
    // This one stays alive across the next registration, which covers ids handed out while another
    // reader is still registered.
    const auto held = Register(*collection);
    ids.push_back(held.GetId());
    ids.push_back(Register(*collection).GetId());
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// 99 is the last sample of the first chunk, 100 the first of the second.
TEST(DataCollectionTest, DiscardHidesWholeChunksUpToTheSample) {
    // The argument is inclusive and a chunk goes only when its last sample is at or below it. At
    // 98 sample 99 is still wanted, so nothing goes; at 99 the first chunk goes; at 148 the second
    // stays for sample 149; at 149 both go. A negative argument is accepted and hides nothing.
    const struct {
        int64_t discardAt;
        std::vector<Span> visibleAfter;
        std::vector<Span> released;
    } cases[] = {
        {-1, {{0, 100}, {100, 150}}, {}},  {0, {{0, 100}, {100, 150}}, {}}, {98, {{0, 100}, {100, 150}}, {}},
        {99, {{100, 150}}, {{0, 100}}},    {100, {{100, 150}}, {{0, 100}}}, {148, {{100, 150}}, {{0, 100}}},
        {149, {}, {{0, 100}, {100, 150}}},
    };
    for (const auto& c : cases) {
        CallbackLog log;
        auto collection = MakeCollection(log);
        Append(*collection, {100, 50});
        // No reader is registered yet, so hiding and releasing coincide and the released list can
        // be checked right after the discard.
        collection->DiscardDataOlderThan(c.discardAt);
        const auto reader = Register(*collection);
        EXPECT_EQ(Spans(reader), c.visibleAfter) << "discard at " << c.discardAt;
        EXPECT_EQ(log.ReleasedSpans(), c.released) << "discard at " << c.discardAt;
        // With nothing visible a reader reports 0 for both ends, not the running count of 150.
        // Code that needs the running count cannot take it from a reader.
        if (c.visibleAfter.empty()) {
            EXPECT_EQ(reader.GetFirstSample(), 0);
            EXPECT_EQ(reader.GetEndSample(), 0);
        }
        // Appending continues the numbering, whatever was discarded.
        collection->AddData(NumberedChunk(10));
        EXPECT_EQ(log.AddedSpans().back(), (Span{150, 160}));
    }
}

TEST(DataCollectionTest, DiscardPastTheEndThrowsAndChangesNothing) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    collection->DiscardDataOlderThan(5); // empty: nothing happens
    Append(*collection, {100, 50});
    // The last sample is 149, so 150 is the first number out of range. The call is made once for
    // its message and once for its exception type; the checks below then show that neither attempt
    // hid or released a chunk.
    EXPECT_EQ(ErrorOf([&] { collection->DiscardDataOlderThan(150); }), kSampleOutOfRange);
    EXPECT_THROW(collection->DiscardDataOlderThan(150), std::range_error);
    EXPECT_EQ(Spans(Register(*collection)), (std::vector<Span>{{0, 100}, {100, 150}}));
    EXPECT_TRUE(log.ReleasedSpans().empty());
}

TEST(DataCollectionTest, HiddenChunkLivesUntilItsLastReaderGoes) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    Append(*collection, {100, 50});
    // Held in an optional so that the test can end the registration at a chosen point with
    // reset().
    std::optional<Registration> older = Register(*collection);
    collection->DiscardDataOlderThan(99);
    // Registered after the first chunk was hidden, so its view starts at chunk 1, while `older`
    // still spans chunks 0 and 1.
    std::optional<Registration> newer = Register(*collection);
    collection->DiscardDataOlderThan(149);
    // Both chunks are hidden but still held: nothing is released yet.
    EXPECT_TRUE(log.ReleasedSpans().empty());
    EXPECT_EQ(Spans(Register(*collection)), std::vector<Span>{});
    // Hiding affects new registrations only: the older reader still looks up both chunks by index
    // and by sample number.
    EXPECT_EQ((*older)[0].mData->GetSample(99), 99);
    EXPECT_EQ(older->FindChunkIndex(120), 1u);
    // The newer reader holds only the second chunk; the older one holds both, so the first goes with the older.
    newer.reset();
    EXPECT_TRUE(log.ReleasedSpans().empty());
    older.reset();
    // Dropping the last holder releases both chunks in one go, oldest first.
    EXPECT_EQ(log.ReleasedSpans(), (std::vector<Span>{{0, 100}, {100, 150}}));
}

TEST(DataCollectionTest, ReleasedCallbackRunsOnTheThreadThatDropsTheLastReader) {
    TestSupport::Watchdog watchdog;
    CallbackLog log;
    auto collection = MakeCollection(log);
    Append(*collection, {100});
    auto reader = Register(*collection);
    collection->DiscardDataOlderThan(99);
    std::thread::id readerThread;
    // The registration is moved into the thread's function, leaving the moved-from `reader` in the
    // test with nothing to release. The lambda is mutable because it moves out of its own capture.
    std::thread([&, held = std::move(reader)]() mutable {
        readerThread = std::this_thread::get_id();
        // Moving into a local ties the destruction to the end of the thread's body, so the release
        // surely runs on the thread whose id was just stored.
        Registration dropped = std::move(held);
    }).join();
    // The list is read without the log's mutex, which is fine after join(): the only thread that
    // wrote to it has ended. ASSERT stops the test before the index below could read an empty
    // vector.
    ASSERT_EQ(log.releasedOn.size(), 1u);
    EXPECT_EQ(log.releasedOn[0], readerThread);
}

TEST(DataCollectionTest, TableRefusesUnknownIndexesAndIds) {
    // Works on the table directly, without a collection around it, and with null callbacks, which
    // it must tolerate.
    auto table = std::make_shared<Table>(nullptr, nullptr);
    EXPECT_EQ(ErrorOf([&] { table->Release(0); }), "attempted to release data we do not have");
    table->Append(NumberedChunk(10), 0, 10);
    // One entry exists, at index 0, so index 1 is the first that was never appended. The empty
    // table above had to refuse even index 0.
    EXPECT_EQ(ErrorOf([&] { table->Release(1); }), "attempted to release data we do not have");
    EXPECT_THROW(table->Release(1), std::runtime_error);
    EXPECT_EQ(ErrorOf([&] { table->UnregisterReader(42); }), "UnregisterReader was called with an unknown id");
    const auto reader = table->RegisterReader();
    EXPECT_THROW(reader[1], std::range_error);
    EXPECT_THROW(reader.FindChunkIndex(10), std::range_error);
    EXPECT_THROW(reader.FindChunkIndex(-1), std::range_error);
    EXPECT_EQ(reader.FindChunkIndex(9), 0u);
    table->Release(0);
    // The reader still holds the released chunk.
    EXPECT_EQ(reader[0].mData->GetSampleCount(), 10u);
    // Hidden and freed are two separate counts: the release moved the first visible index to 1,
    // but the stored range still begins at 0 because the reader holds that entry.
    EXPECT_EQ(table->GetCounts().mFirstStored, 0u);
    EXPECT_EQ(table->GetCounts().mFirstVisible, 1u);
}

TEST(DataCollectionTest, ChunksWithoutSamplesAreSteppedOver) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    // The spans become {0, 0}, {0, 10}, {10, 10}, {10, 10}, {10, 15} and {15, 15}, so several
    // chunks share a first sample and only one of them holds it.
    Append(*collection, {0, 10, 0, 0, 5, 0});
    const auto reader = Register(*collection);
    EXPECT_EQ(reader.GetFirstSample(), 0);
    EXPECT_EQ(reader.GetEndSample(), 15);
    for (int64_t sample = 0; sample < 15; ++sample) {
        const uint64_t index = reader.FindChunkIndex(sample);
        const auto& entry = reader[index];
        // Both bounds together rule out an empty chunk as the answer, because no sample lies
        // between two equal numbers. Sample 10 must thus give chunk 4, not chunk 2 or 3.
        EXPECT_LE(entry.mFirstSample, sample);
        EXPECT_LT(sample, entry.mEndSample);
        EXPECT_EQ(entry.mData->GetSample(static_cast<uint64_t>(sample - entry.mFirstSample)), sample);
    }
    // Sample 9 is the last of chunk 1, so chunks 0 and 1 go. The empty chunks 2 and 3 at position
    // 10 stay visible, which is why the first index becomes 2 and not 4.
    collection->DiscardDataOlderThan(9);
    const auto later = Register(*collection);
    EXPECT_EQ(later.GetFirstChunkIndex(), 2u);
    EXPECT_EQ(later.GetFirstSample(), 10);
    // Only empty chunks left visible after this: a discard then finds no sample and does nothing.
    collection->DiscardDataOlderThan(14);
    EXPECT_EQ(Register(*collection).GetFirstChunkIndex(), 5u);
    collection->DiscardDataOlderThan(14);
    EXPECT_EQ(Register(*collection).GetFirstChunkIndex(), 5u);
}

// The chunk of every sample, for chunk sizes that interpolation guesses well and badly.
TEST(DataCollectionTest, FindChunkIndexMatchesALinearSearch) {
    // A fixed seed keeps the layouts and the probed samples the same from run to run on a given
    // library, so a failure can be repeated.
    std::mt19937 random(4);
    // Each function gives the size of chunk i. Sizes reach 2^50, yet the totals stay far below the
    // signed 64-bit limit: "growing" adds up to five rounds of 2^40 - 1.
    const std::vector<std::pair<const char*, std::function<uint64_t(int)>>> layouts = {
        {"equal", [](int) { return uint64_t{64}; }},
        {"random with empty chunks", [&](int) { return std::uniform_int_distribution<uint64_t>(0, 5)(random); }},
        {"growing", [](int i) { return uint64_t{1} << (i % 40); }},
        {"one huge first", [](int i) { return i == 0 ? uint64_t{1} << 50 : uint64_t{1}; }},
        {"one huge last", [](int i) { return i == 199 ? uint64_t{1} << 50 : uint64_t{1}; }},
        {"mostly empty", [](int i) { return i % 17 == 3 ? uint64_t{9} : uint64_t{0}; }},
    };
    // One chunk of a single sample stands behind all entries. The table takes the span it is told
    // and the search looks only at spans, so a span of 2^50 samples costs no memory.
    const auto chunk = NumberedChunk(1);
    for (const auto& [name, size] : layouts) {
        auto table = std::make_shared<Table>(nullptr, nullptr);
        std::vector<Span> spans;
        int64_t next = 0;
        for (int i = 0; i < 200; ++i) {
            // Called exactly once for each chunk, because the random layout would give another
            // size on a second call and `spans` would no longer match the table.
            const auto count = static_cast<int64_t>(size(i));
            table->Append(chunk, next, next + count);
            spans.emplace_back(next, next + count);
            next += count;
        }
        const auto reader = table->RegisterReader();
        // The last chunk that starts at or before the sample is the right one even among empty
        // chunks: with {5, 5} and {5, 8}, sample 5 gives the second. An empty chunk behind the
        // holder starts at its end, which is beyond the sample.
        auto expected = [&](int64_t sample) {
            uint64_t found = 0;
            for (uint64_t i = 0; i < spans.size(); ++i) {
                if (spans[i].first <= sample) {
                    found = i;
                }
            }
            return found;
        };
        std::vector<int64_t> samples;
        for (const auto& [first, end] : spans) {
            // The edges and the middle of each chunk are probed, since a search is most likely to
            // be off by one at the edges.
            samples.insert(samples.end(), {first, end - 1, first + (end - first) / 2});
        }
        for (int i = 0; i < 500; ++i) {
            samples.push_back(std::uniform_int_distribution<int64_t>(0, next - 1)(random));
        }
        for (const int64_t sample : samples) {
            // Empty chunks yield numbers outside the data: one at position 0 gives -1 for `end -
            // 1`, and one at the very end gives `next` itself. The reader would throw for both.
            if (sample < 0 || sample >= next) {
                continue;
            }
            ASSERT_EQ(reader.FindChunkIndex(sample), expected(sample)) << name << ", sample " << sample;
        }
    }
}

// Entries live in pages of 65536; the next page is made when the last entry of a page is written and a page is freed
// with its last entry.
TEST(DataCollectionTest, ChunksAcrossThePageBoundary) {
    constexpr uint64_t kPage = 65536;
    std::atomic<uint64_t> released{0};
    auto collection = std::make_shared<Internals>(nullptr, [&](const Entry&) { ++released; });
    const auto chunk = NumberedChunk(1);
    // One more chunk than a page holds, so the last entry lands on the second page. With one
    // sample per chunk, chunk index and sample number are the same, which makes every expected
    // value below easy to derive.
    for (uint64_t i = 0; i < kPage + 1; ++i) {
        // Passes a temporary copy of the pointer, so `chunk` itself stays usable in the next
        // round.
        collection->AddData(std::shared_ptr<const AnalogData>(chunk));
    }
    auto reader = Register(*collection);
    EXPECT_EQ(reader.GetEndChunkIndex(), kPage + 1);
    EXPECT_EQ(reader[kPage - 1].mFirstSample, static_cast<int64_t>(kPage - 1));
    EXPECT_EQ(reader[kPage].mFirstSample, static_cast<int64_t>(kPage));
    EXPECT_EQ(reader.FindChunkIndex(static_cast<int64_t>(kPage)), kPage);
    EXPECT_EQ(reader.FindChunkIndex(12345), 12345u);

    // Hide the whole first page while the reader holds it, then let it go: the page is freed with its last entry.
    collection->DiscardDataOlderThan(static_cast<int64_t>(kPage - 1));
    EXPECT_EQ(released.load(), 0u);
    { Registration dropped = std::move(reader); }
    EXPECT_EQ(released.load(), kPage);
    // Brings the total to 2 * 65536 + 1 chunks, so the second page fills up and the last entry,
    // index 131072, opens a third one after the first has been freed. Indexes must go on unchanged
    // by that.
    for (uint64_t i = 0; i < kPage; ++i) {
        collection->AddData(std::shared_ptr<const AnalogData>(chunk));
    }
    const auto later = Register(*collection);
    EXPECT_EQ(later.GetFirstChunkIndex(), kPage);
    EXPECT_EQ(later.GetEndChunkIndex(), 2 * kPage + 1);
    EXPECT_EQ(later[2 * kPage].mEndSample, static_cast<int64_t>(2 * kPage + 1));
    EXPECT_EQ(later.FindChunkIndex(static_cast<int64_t>(2 * kPage - 7)), 2 * kPage - 7);
}

// A reader may outlive its collection: it keeps its chunks valid, its lookups fail, and no callback runs once the
// collection is going.
TEST(DataCollectionTest, CollectionDestroyedBeforeItsReader) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    Append(*collection, {100, 50});
    std::optional<Registration> reader = Register(*collection);
    // The bare pointer reads the chunk without a lookup, and the weak pointer tells when it is
    // freed; neither keeps it alive, so only the reader can.
    const AnalogData* chunk = (*reader)[1].mData.get();
    std::weak_ptr<const AnalogData> watched = (*reader)[1].mData;
    // Hides chunk 0 while the reader holds it. Its release is now due when the reader goes, which
    // sets up the check at the end that no callback comes from a collection already destroyed.
    collection->DiscardDataOlderThan(99);
    collection.reset();
    EXPECT_EQ(ErrorOf([&] { (*reader)[0]; }), kDestroyed);
    EXPECT_EQ(ErrorOf([&] { reader->FindChunkIndex(5); }), kDestroyed);
    EXPECT_THROW((*reader)[0], std::runtime_error);
    // Bounds are still checked first.
    EXPECT_EQ(ErrorOf([&] { (*reader)[2]; }), kBadIndex);
    EXPECT_FALSE(watched.expired());
    // Sample 49 of the second chunk is sample 149 of the collection, so the data is intact
    // although lookups through the registration now fail.
    EXPECT_EQ(chunk->GetSample(49), 149);
    reader.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(log.ReleasedSpans().empty());
}

TEST(DataCollectionTest, ReaderDestroyedBeforeItsCollection) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    Append(*collection, {100});
    // Watches the chunk without owning it. It must survive the reader, since it was never hidden
    // and the collection still stores it, and must go with the collection.
    std::weak_ptr<const AnalogData> watched;
    {
        const auto reader = Register(*collection);
        watched = reader[0].mData;
    }
    EXPECT_FALSE(watched.expired());
    collection.reset();
    EXPECT_TRUE(watched.expired());
    // The collection was going: its released callback no longer runs.
    EXPECT_TRUE(log.ReleasedSpans().empty());
}

// The public handle: copies share one collection.
TEST(DataCollectionTest, HandleCopiesShareOneCollection) {
    CallbackLog log;
    AnalogDataCollection first({log.Added(), log.Released()});
    // Configuration, chunks and numbering are then changed through one handle and read through the
    // other. The chunk added by `second` must start at 100, where the one added by `first` ended.
    AnalogDataCollection second = first;
    EXPECT_FALSE(second.HasSamplingConfiguration());
    EXPECT_EQ(second.GetSamplingConfiguration().mSampleRate, 0.0);
    first.SetSamplingConfiguration(SamplingConfiguration{1000.0, GraphTime::FromParts({5, 0.5})});
    EXPECT_TRUE(second.HasSamplingConfiguration());
    EXPECT_EQ(second.GetSamplingConfiguration().mSampleRate, 1000.0);
    first.AddData(NumberedChunk(100));
    second.AddData(NumberedChunk(50));
    EXPECT_EQ(log.AddedSpans(), (std::vector<Span>{{0, 100}, {100, 150}}));
    // Sample 120 lies inside the second chunk, so only the first one goes.
    second.DiscardDataOlderThan(120);
    EXPECT_EQ(log.ReleasedSpans(), (std::vector<Span>{{0, 100}}));
    EXPECT_THROW(first.DiscardDataOlderThan(150), std::range_error);
}

// Serializes the collection to memory. The stream is closed before the file is handed back, so no
// writer is still at work on bytes that a test compares or reads.
MemoryFile Written(const Internals& collection) {
    MemoryFile file;
    auto stream = file.Writer();
    collection.Serialize(stream);
    stream.Close();
    return file;
}

// Appends to whatever `collection` already holds, so pass a fresh one for a plain restore. Errors
// from damaged input pass through to the caller.
void ReadInto(Internals& collection, const MemoryFile& file) {
    auto stream = file.Reader();
    collection.Deserialize(stream);
}

// The bytes of one chunk as it writes itself. The layout tests insert them as a block, so they pin
// down the collection's own fields without depending on how a chunk is laid out inside.
std::vector<int8_t> ChunkForm(const AnalogData& chunk) {
    MemoryFile file;
    auto stream = file.Writer();
    chunk.Serialize(stream);
    stream.Close();
    return file.Bytes();
}

// Pins the exact bytes: a flag byte, sample rate, the time as an int64 and two doubles, a 32-bit
// chunk count, then for each chunk its own form with first and end sample, and last the 64-bit
// running count. Any change of order or width here makes stored data unreadable.
TEST(DataCollectionTest, ByteFormLayout) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    collection->SetSamplingConfiguration(SamplingConfiguration{48000.0, GraphTime::FromParts({1700000000123, 0.25})});
    // The pointers are kept, and copies of them added, so that the expected bytes come from the
    // very chunks the collection stores.
    const auto first = NumberedChunk(20);
    const auto second = NumberedChunk(3, 20);
    collection->AddData(std::shared_ptr<const AnalogData>(first));
    collection->AddData(std::shared_ptr<const AnalogData>(second));
    ByteWriter expected;
    expected.Put<uint8_t>(1).Put<double>(48000.0).Put<int64_t>(1700000000123).Put<double>(0.25).Put<double>(1e-15);
    expected.Put<uint32_t>(2);
    expected.Append(ChunkForm(*first)).Put<int64_t>(0).Put<int64_t>(20);
    expected.Append(ChunkForm(*second)).Put<int64_t>(20).Put<int64_t>(23);
    expected.Put<uint64_t>(23);
    EXPECT_EQ(Written(*collection).Bytes(), expected.Bytes());

    // Nothing visible: no chunks, and the running count as it stands.
    collection->DiscardDataOlderThan(22);
    ByteWriter empty;
    empty.Put<uint8_t>(1).Put<double>(48000.0).Put<int64_t>(1700000000123).Put<double>(0.25).Put<double>(1e-15);
    empty.Put<uint32_t>(0).Put<uint64_t>(23);
    EXPECT_EQ(Written(*collection).Bytes(), empty.Bytes());

    // No configuration set: the flag is 0 and the configuration the default.
    auto plain = MakeCollection(log);
    ByteWriter unset;
    unset.Put<uint8_t>(0).Put<double>(0.0).Put<int64_t>(0).Put<double>(0.0).Put<double>(1e-15);
    unset.Put<uint32_t>(0).Put<uint64_t>(0);
    EXPECT_EQ(Written(*plain).Bytes(), unset.Bytes());
}

TEST(DataCollectionTest, ByteFormRoundTrip) {
    CallbackLog log;
    auto collection = MakeCollection(log);
    const SamplingConfiguration configuration{1000.0, GraphTime::FromParts({1700000000000, -0.5})};
    collection->SetSamplingConfiguration(configuration);
    Append(*collection, {100, 50, 0, 30});
    collection->DiscardDataOlderThan(99);
    // Enough samples that the form spans several 1 MiB stream chunks.
    collection->AddData(NumberedChunk(800000, 180));
    const MemoryFile file = Written(*collection);
    ASSERT_GT(file.Chunks().size(), 1u);

    CallbackLog restoredLog;
    auto restored = MakeCollection(restoredLog);
    ReadInto(*restored, file);
    EXPECT_TRUE(restored->HasSamplingConfiguration());
    EXPECT_EQ(restored->GetSamplingConfiguration(), configuration);
    // The discarded chunk was not written, and the others keep their old numbers: the restored
    // data begins at 100, not at 0. The empty chunk at 150 survives as well.
    const std::vector<Span> expected{{100, 150}, {150, 150}, {150, 180}, {180, 800180}};
    EXPECT_EQ(restoredLog.AddedSpans(), expected);
    const auto reader = Register(*restored);
    EXPECT_EQ(Spans(reader), expected);
    // Takes the first and last sample on each side of the chunk borders. The mask matches the one
    // in NumberedChunk, which matters only for the large chunk.
    for (int64_t sample : {100, 149, 150, 179, 180, 800179}) {
        const auto& entry = reader[reader.FindChunkIndex(sample)];
        EXPECT_EQ(entry.mData->GetSample(static_cast<uint64_t>(sample - entry.mFirstSample)), sample & 0x7FFF);
    }
    // The running count came along: the next chunk continues the numbering.
    restored->AddData(NumberedChunk(5));
    EXPECT_EQ(restoredLog.AddedSpans().back(), (Span{800180, 800185}));
    // Written again, the restored collection gives the same bytes (the new chunk hidden first), but for the memory
    // figure of the large chunk: a restored chunk counts the block it holds its samples in, not the vector the
    // original was built on. That figure comes last in the chunk's form, before its sample numbers and the running
    // count.
    restored->DiscardDataOlderThan(800179);
    // Read from the stored file rather than copied from `restored`, so the five samples appended
    // there are not in it.
    auto again = MakeCollection(restoredLog);
    ReadInto(*again, file);
    auto rewritten = Written(*again).Bytes();
    auto original = file.Bytes();
    // The offset computed next is applied to both byte vectors, which is valid only if they are
    // equally long.
    ASSERT_EQ(rewritten.size(), original.size());
    // Counted from the back: the running count, the chunk's end sample and its first sample are
    // eight bytes each, and the eight bytes before them are the memory figure, so it starts 32
    // bytes before the end.
    const size_t figure = rewritten.size() - 3 * sizeof(uint64_t) - sizeof(uint64_t);
    uint64_t restoredFigure = 0;
    // Copied out because the bytes at this offset need not be aligned for a 64-bit read.
    std::memcpy(&restoredFigure, rewritten.data() + figure, sizeof restoredFigure);
    // Index 3 is the large chunk, as a restored collection numbers its chunks from 0. The
    // temporary registration lives to the end of the statement and keeps the chunk valid for the
    // call.
    EXPECT_EQ(restoredFigure, Register(*again)[3].mData->GetMemoryBytes());
    EXPECT_GE(restoredFigure, 800000u * 2);
    // Blanks the one field allowed to differ in both forms, so that the comparison covers all
    // other bytes.
    std::fill_n(rewritten.begin() + static_cast<std::ptrdiff_t>(figure), sizeof(uint64_t), int8_t{0});
    std::fill_n(original.begin() + static_cast<std::ptrdiff_t>(figure), sizeof(uint64_t), int8_t{0});
    EXPECT_TRUE(rewritten == original);
}

// The form of a collection, built value by value, for damaged variants.
struct FormBuilder {
    ByteWriter bytes;
    // Writes the header with the configuration flag set. `chunkCount` is stored as given and not
    // checked against the number of Chunk() calls, so a form can claim more chunks than it
    // carries.
    explicit FormBuilder(uint32_t chunkCount) {
        bytes.Put<uint8_t>(1).Put<double>(10.0).Put<int64_t>(0).Put<double>(0.0).Put<double>(1e-15);
        bytes.Put<uint32_t>(chunkCount);
    }
    // The chunk's own form is intact and has `count` samples; `first` and `end` are written as
    // given and may contradict it, which is how the damaged numberings are made.
    FormBuilder& Chunk(uint64_t count, int64_t first, int64_t end) {
        bytes.Append(ChunkForm(*NumberedChunk(count, first))).Put<int64_t>(first).Put<int64_t>(end);
        return *this;
    }
    // Finishes the form with the running count. A case that needs the form cut off before that
    // field takes `bytes` directly instead.
    MemoryFile End(uint64_t runningCount) {
        bytes.Put<uint64_t>(runningCount);
        return MemoryFile(bytes.Bytes());
    }
};

TEST(DataCollectionTest, RestoreRefusesDamagedInput) {
    auto hugeChunk = [] {
        FormBuilder form(1);
        // Writes just the value 2^32 where a chunk would begin, with no samples behind it, so the
        // reader has to refuse the size instead of trying to allocate for it.
        form.bytes.Put<uint64_t>(uint64_t{1} << 32);
        return form.End(0);
    };
    // Each case breaks one rule: counts must fit the bytes left, end minus first must equal the
    // sample count, and each chunk must start where the previous one ended. In the overflow case
    // the numbers agree under wrapping arithmetic, as max - 2 plus 5 wraps to min + 2, so a plain
    // subtraction would not notice. The third member lists the chunks read before the bad one.
    const struct {
        const char* what;
        MemoryFile file;
        std::vector<Span> appendedBeforeFailure;
    } cases[] = {
        {"a chunk count beyond the bytes left", FormBuilder(1000).Chunk(5, 0, 5).End(5), {}},
        {"the largest chunk count", FormBuilder(0xFFFFFFFF).End(0), {}},
        {"a chunk of 2^32 samples", hugeChunk(), {}},
        {"sample numbers that disagree with the sample count", FormBuilder(1).Chunk(5, 0, 6).End(6), {}},
        {"an end before the first sample", FormBuilder(1).Chunk(0, 5, 4).End(5), {}},
        {"a negative first sample", FormBuilder(1).Chunk(5, -5, 0).End(0), {}},
        {"an overflowing end",
         FormBuilder(1)
             .Chunk(5, std::numeric_limits<int64_t>::max() - 2, std::numeric_limits<int64_t>::min() + 2)
             .End(0),
         {}},
        {"a gap between chunks", FormBuilder(2).Chunk(5, 0, 5).Chunk(5, 6, 11).End(11), {{0, 5}}},
        {"overlapping chunks", FormBuilder(2).Chunk(5, 0, 5).Chunk(5, 4, 9).End(9), {{0, 5}}},
        {"a running count before the last chunk's end", FormBuilder(1).Chunk(5, 0, 5).End(4), {{0, 5}}},
        {"a running count beyond signed 64 bits", FormBuilder(0).End(uint64_t{1} << 63), {}},
        {"a missing running count", MemoryFile(FormBuilder(1).Chunk(5, 0, 5).bytes.Bytes()), {{0, 5}}},
    };
    for (const auto& c : cases) {
        CallbackLog log;
        auto collection = MakeCollection(log);
        // All kinds of damage are reported with the same message, so callers need not tell them
        // apart.
        EXPECT_EQ(ErrorOf([&] { ReadInto(*collection, c.file); }), kReadError) << c.what;
        // Chunks appended before the damage stay, numbered as stored.
        EXPECT_EQ(log.AddedSpans(), c.appendedBeforeFailure) << c.what;
        // The chunks reported to the callback and those a new reader sees must agree even after a
        // failed restore: a chunk is either fully appended or not there at all.
        EXPECT_EQ(Spans(Register(*collection)), c.appendedBeforeFailure) << c.what;
    }
}

TEST(DataCollectionTest, RestoreAcceptsEveryRunningCountItCanBeWrittenWith) {
    {
        // No chunks, any running count: the next chunk starts there.
        CallbackLog log;
        auto collection = MakeCollection(log);
        ReadInto(*collection, FormBuilder(0).End(1234));
        collection->AddData(NumberedChunk(6));
        EXPECT_EQ(log.AddedSpans(), (std::vector<Span>{{1234, 1240}}));
    }
    {
        // A running count beyond the last chunk's end is valid; the numbering continues without a gap, so that the
        // collection can always be written and read again.
        CallbackLog log;
        auto collection = MakeCollection(log);
        // The stored count of 20 leaves 15 to 19 uncovered. Were the next chunk numbered from 20,
        // the form written below would hold {10, 15} and {20, 26}, a gap that reading refuses.
        ReadInto(*collection, FormBuilder(1).Chunk(5, 10, 15).End(20));
        collection->AddData(NumberedChunk(6));
        EXPECT_EQ(log.AddedSpans(), (std::vector<Span>{{10, 15}, {15, 21}}));
        auto again = MakeCollection(log);
        ReadInto(*again, Written(*collection));
        EXPECT_EQ(Spans(Register(*again)), (std::vector<Span>{{10, 15}, {15, 21}}));
    }
}

// Restored chunks are appended after what the collection holds. Visible chunks that they do not continue are hidden
// first, so that the visible samples never overlap; readers that hold them keep them.
TEST(DataCollectionTest, RestoreIntoACollectionThatHoldsData) {
    {
        CallbackLog log;
        auto collection = MakeCollection(log);
        Append(*collection, {10});
        // The stored chunk starts at 10, exactly where the held data ends, so it simply continues
        // it and nothing is hidden.
        ReadInto(*collection, FormBuilder(1).Chunk(5, 10, 15).End(15));
        EXPECT_EQ(Spans(Register(*collection)), (std::vector<Span>{{0, 10}, {10, 15}}));
        EXPECT_TRUE(log.ReleasedSpans().empty());
    }
    {
        CallbackLog log;
        auto collection = MakeCollection(log);
        Append(*collection, {10});
        // Registered before the restore, so the chunk hidden by it stays readable here and is not
        // yet released.
        const auto holder = Register(*collection);
        // The stored chunk starts at 0 again and would overlap {0, 10}, so the held chunk is
        // hidden and new readers see the restored one alone.
        ReadInto(*collection, FormBuilder(1).Chunk(5, 0, 5).End(5));
        EXPECT_EQ(Spans(Register(*collection)), (std::vector<Span>{{0, 5}}));
        EXPECT_EQ(Spans(holder), (std::vector<Span>{{0, 10}}));
        EXPECT_TRUE(log.ReleasedSpans().empty());
    }
    {
        CallbackLog log;
        auto collection = MakeCollection(log);
        Append(*collection, {10});
        // A form without chunks can still break the numbering: its running count is 3 and the held
        // data ends at 10. The old chunk is hidden and, having no reader, released at once, and
        // the next chunk starts at 3.
        ReadInto(*collection, FormBuilder(0).End(3));
        EXPECT_EQ(Spans(Register(*collection)), std::vector<Span>{});
        EXPECT_EQ(log.ReleasedSpans(), (std::vector<Span>{{0, 10}}));
        collection->AddData(NumberedChunk(2));
        EXPECT_EQ(log.AddedSpans().back(), (Span{3, 5}));
    }
}

TEST(DataCollectionTest, DigitalCollectionStoresAndRestoresDigitalChunks) {
    std::vector<SampleData<DigitalData>> added;
    // The added callback writes to `added` by reference, so that vector is declared first and
    // outlives the collection. No released callback is given.
    DigitalDataCollection collection({[&](const SampleData<DigitalData>& entry) { added.push_back(entry); }, nullptr});
    const std::vector<uint8_t> bits{0x0F, 0xF0, 0x55};
    // Two bytes make 16 samples, so the empty chunk after it sits at 16 and the third chunk, made
    // from one byte, covers 16 to 24.
    collection.AddData(std::make_shared<const DigitalData>(bits.data(), bits.data() + 2, 1000, 1));
    collection.AddData(std::make_shared<const DigitalData>(bits.data(), bits.data(), 1000, 1)); // no samples
    collection.AddData(std::make_shared<const DigitalData>(bits.data() + 2, bits.data() + 3, 1000, 1));
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[2].mFirstSample, 16);
    EXPECT_EQ(added[2].mEndSample, 24);
    collection.SetSamplingConfiguration(SamplingConfiguration{1000.0, GraphTime()});

    MemoryFile file;
    {
        // The inner scope ends the writer before a reader is opened on the same file.
        auto stream = file.Writer();
        collection.Serialize(stream);
    }
    auto restored = std::make_shared<Tervan::Graph::Detail::DigitalDataCollectionInternals>(nullptr, nullptr);
    auto stream = file.Reader();
    restored->Deserialize(stream);
    EXPECT_TRUE(restored->HasSamplingConfiguration());
    // Here both parts of the result are used: the registration and the configuration in force when
    // the reader registered.
    const auto [reader, configuration] = restored->RegisterReader();
    EXPECT_EQ(configuration.mSampleRate, 1000.0);
    ASSERT_EQ(reader.GetEndChunkIndex(), 3u);
    EXPECT_EQ(reader.GetEndSample(), 24);
    for (int64_t sample = 0; sample < 24; ++sample) {
        const auto& entry = reader[reader.FindChunkIndex(sample)];
        // Bits are expected lowest first within each byte. Sample 4 is bit 4 of 0x0F and reads 0;
        // sample 12 is bit 4 of 0xF0 and reads 1. Sample 16 must be found behind the empty chunk,
        // as bit 0 of 0x55, and reads 1.
        const uint8_t byte = bits[static_cast<size_t>(sample / 8)];
        EXPECT_EQ(static_cast<int>(entry.mData->GetBitState(static_cast<uint64_t>(sample - entry.mFirstSample))),
                  (byte >> (sample % 8)) & 1)
            << sample;
    }
}

// Appends, readers on other threads, discards and reader destruction at once. Each chunk's samples are their own
// sample numbers, so every reader checks that what it sees is consistent.
TEST(DataCollectionConcurrencyTest, AppendsReadersDiscardsAndReaderDestruction) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    constexpr int kChunks = 20000;
    constexpr int kReaders = 3;
    // The counters can use relaxed order because the test reads their totals only after joining
    // the threads, and join() makes all earlier writes visible.
    std::atomic<uint64_t> added{0};
    std::atomic<uint64_t> released{0};
    // Starts below any sample number, so the first chunk released, at 0, passes the order check.
    std::atomic<int64_t> lastReleasedEnd{-1};
    auto collection =
        std::make_shared<Internals>([&](const Entry&) { added.fetch_add(1, std::memory_order_relaxed); },
                                    [&](const Entry& entry) {
                                        // Chunks leave oldest first.
                                        EXPECT_GE(entry.mFirstSample, lastReleasedEnd.load(std::memory_order_relaxed));
                                        // The check above and this store are separate steps, so
                                        // the test relies on released callbacks coming one at a
                                        // time, in order, whichever thread drops the last reader.
                                        lastReleasedEnd.store(entry.mEndSample, std::memory_order_relaxed);
                                        released.fetch_add(1, std::memory_order_relaxed);
                                    });
    std::atomic<bool> appending{true};
    // Counts the appender, the discarder and the readers. It must match the number of threads that
    // arrive, or all of them wait forever.
    std::latch start(kReaders + 2);
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
        std::mt19937 random(1);
        start.arrive_and_wait();
        // The thread keeps its own running count to choose the values. This matches the
        // collection's numbering only because no other thread appends.
        int64_t next = 0;
        for (int i = 0; i < kChunks; ++i) {
            const uint64_t count = std::uniform_int_distribution<uint64_t>(0, 64)(random);
            collection->AddData(NumberedChunk(count, next));
            next += static_cast<int64_t>(count);
        }
        // Set after the last append; the discarder and the readers finish their current round and
        // stop.
        appending = false;
    });
    threads.emplace_back([&] {
        std::mt19937 random(2);
        start.arrive_and_wait();
        while (appending) {
            const auto visible = Register(*collection);
            // Skips a view without samples, where there is no valid number to draw and the
            // collection may have nothing to discard.
            if (visible.GetEndSample() > visible.GetFirstSample()) {
                // Draws from the older half of what is visible, for example 100 to 150 for a view
                // of 100 to 200, so readers keep finding data. The number stays in range until the
                // discard: appends only raise the end, and no other thread discards during the
                // loop.
                const int64_t at = std::uniform_int_distribution<int64_t>(
                    visible.GetFirstSample(), (visible.GetFirstSample() + visible.GetEndSample()) / 2)(random);
                collection->DiscardDataOlderThan(at);
            }
        }
    });
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 random(10 + r);
            start.arrive_and_wait();
            std::vector<Registration> held;
            while (appending) {
                held.push_back(Register(*collection));
                // Refers into `held`, so it must not be used after the erase below or past the
                // next push_back, either of which may move the elements.
                const Registration& reader = held.back();
                int64_t expectedFirst = reader.GetFirstSample();
                for (uint64_t i = reader.GetFirstChunkIndex(); i < reader.GetEndChunkIndex(); ++i) {
                    const Entry& entry = reader[i];
                    // Spans must join without gap or overlap across the whole view. ASSERT returns
                    // from this lambda only, so a failure ends this reader while the other threads
                    // run on.
                    ASSERT_EQ(entry.mFirstSample, expectedFirst);
                    ASSERT_EQ(static_cast<uint64_t>(entry.mEndSample - entry.mFirstSample),
                              entry.mData->GetSampleCount());
                    if (entry.mEndSample > entry.mFirstSample) {
                        ASSERT_EQ(entry.mData->GetSample(0), entry.mFirstSample & 0x7FFF);
                        // The result is ignored: the call makes several threads search the same
                        // shared chunk at once.
                        entry.mData->FindFirstAbove(0, 100);
                    }
                    expectedFirst = entry.mEndSample;
                }
                ASSERT_EQ(expectedFirst, reader.GetEndSample());
                if (reader.GetEndSample() > reader.GetFirstSample()) {
                    const int64_t sample = std::uniform_int_distribution<int64_t>(reader.GetFirstSample(),
                                                                                  reader.GetEndSample() - 1)(random);
                    const Entry& entry = reader[reader.FindChunkIndex(sample)];
                    ASSERT_EQ(entry.mData->GetSample(static_cast<uint64_t>(sample - entry.mFirstSample)),
                              sample & 0x7FFF);
                }
                // Drop readers in a shuffled order, some only later.
                if (held.size() > 4) {
                    const auto victim = std::uniform_int_distribution<size_t>(0, held.size() - 1)(random);
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(victim));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(added.load(), static_cast<uint64_t>(kChunks));
    // With every reader gone, discarding everything frees every hidden chunk exactly once.
    std::optional<Registration> visible = Register(*collection);
    // Trailing empty chunks remain visible after this discard, since it reaches only to the chunk
    // of the last sample.
    if (visible->GetEndSample() > visible->GetFirstSample()) {
        collection->DiscardDataOlderThan(visible->GetEndSample() - 1);
    }
    // The registration still holds the chunks just hidden, so it has to go before the released
    // count is final.
    visible.reset();
    // Indexes start at 0 and are never reused, so the first visible index equals the number of
    // chunks ever hidden. A leaked chunk would make the released count smaller, a double release
    // larger.
    EXPECT_EQ(released.load(), Register(*collection).GetFirstChunkIndex());
}

// The last handle goes while readers on other threads still read: they keep their chunks, their lookups fail, the
// collection does not wait for them, and no callback runs after it is gone.
TEST(DataCollectionConcurrencyTest, CollectionDestroyedWhileReadersReadOnOtherThreads) {
    TestSupport::Watchdog watchdog;
    constexpr int kReaders = 4;
    std::atomic<bool> collectionGone{false};
    std::atomic<int> callbacksAfterDestruction{0};
    auto onRelease = [&](const Entry&) {
        if (collectionGone) {
            ++callbacksAfterDestruction;
        }
    };
    auto collection = std::make_shared<Internals>(nullptr, onRelease);
    for (int i = 0; i < 50; ++i) {
        // Chunk i covers 40 * i to 40 * i + 39, so the last value is 1999 and the 15-bit mask
        // never changes one.
        collection->AddData(NumberedChunk(40, 40 * i));
    }
    // Passed twice by the readers and the main thread: once before the collection is destroyed and
    // once after.
    std::barrier sync(kReaders + 1);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        // The capture is evaluated here on the main thread, so each reader's view is taken before
        // the discard below and spans all 50 chunks.
        readers.emplace_back([&, registration = Register(*collection)]() mutable {
            // Plain chunk pointers taken while the collection lives.
            std::vector<const AnalogData*> chunks;
            // Has to finish before the first barrier, since lookups may fail from then on. The
            // registration keeps the chunks alive, so the bare pointers stay valid as long as it
            // does.
            for (uint64_t i = registration.GetFirstChunkIndex(); i < registration.GetEndChunkIndex(); ++i) {
                chunks.push_back(registration[i].mData.get());
            }
            sync.arrive_and_wait();
            // The collection goes while these lookups run; the chunks stay readable throughout.
            for (bool gone = false; !gone;) {
                for (uint64_t i = 0; i < chunks.size(); ++i) {
                    EXPECT_EQ(chunks[i]->GetSample(39), static_cast<int16_t>(40 * i + 39));
                    try {
                        EXPECT_EQ(registration[i].mData.get(), chunks[i]);
                    } catch (const std::runtime_error& error) {
                        EXPECT_STREQ(error.what(), kDestroyed);
                        gone = true;
                    }
                }
            }
            // Keeps the registrations alive until the main thread has returned from destroying the
            // collection. If that destruction waited for readers, neither side would get here and
            // the watchdog would have to step in.
            sync.arrive_and_wait();
            // Dropped here, on the reader's thread, after the collection.
        });
    }
    // Some chunks hidden while readers hold them: they would be released when the readers go.
    collection->DiscardDataOlderThan(40 * 25);
    sync.arrive_and_wait();
    // Raised before the reset, so a callback made during the destruction counts as a failure too,
    // not only one made later.
    collectionGone = true;
    collection.reset();
    sync.arrive_and_wait();
    for (auto& reader : readers) {
        reader.join();
    }
    // Read after all joins, when every registration has been dropped and no callback can still be
    // on its way.
    EXPECT_EQ(callbacksAfterDestruction.load(), 0);
}

} // namespace
