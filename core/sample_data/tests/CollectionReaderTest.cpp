/*
 * Checks the readers of analog and digital collections by building the same samples as a plain
 * vector and as a collection cut into chunks, then comparing each answer with a slow reference
 * computed on the vector. The fixtures turn values or levels into chunks, random splits place
 * chunk boundaries and empty chunks at changing positions, and the Naive functions and per-chunk
 * walks define the expected results. Small tables pin down edge cases and error texts, and seeded
 * random rounds cover the space between them. The last tests run appends, discards and destruction
 * on other threads, using data whose expected values follow from the sample number or from a list
 * built beforehand.
 */
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/MinMax.h"
#include "sample_data/SampleSequence.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/time/TimeRange.h"

#include "DigitalTestSupport.h"
#include "ErrorMessageSupport.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using DigitalTest::BitState;
using DigitalTest::EncodingBuilder;
using DigitalTest::High;
using DigitalTest::Low;
using DigitalTest::MakeByteArray;
using SampleDataTest::ErrorOf;
using SampleDataTest::kBadIndex;
using SampleDataTest::kDestroyed;
using SampleDataTest::kNoError;
using SampleDataTest::kSampleOutOfRange;
using Tervan::GraphTime;
using Tervan::SampleInterval;
using Tervan::SamplingConfiguration;
using Tervan::TimeRange;
using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogDataCollection;
using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::MinMax;
using Tervan::Graph::SampleData;
using AnalogReader = AnalogDataCollection::Reader;
using DigitalReader = DigitalDataCollection::Reader;
using AnalogEdge = AnalogDataCollection::EdgeType;
using DigitalEdge = DigitalDataCollection::EdgeType;
using Status = AnalogReader::EdgeSearchStatus;

// Error texts are compared as whole strings, so a change of wording in the readers has to be made
// here too.
constexpr const char* kOutOfRange = "Out of range";
constexpr const char* kNoRate = "Reader has no sample rate to convert times with";

// Also serves as a limit and an offset that overflows when it is added to a position: 4 +
// kMaxSample does not fit in an int64_t, and the reader has to refuse it or treat it as out of
// reach instead of wrapping around.
constexpr int64_t kMaxSample = std::numeric_limits<int64_t>::max();

// A rate of 1000 samples per second from t = 100 s: sample n lies at 100 + n / 1000 s.
const SamplingConfiguration kConfiguration{1000.0, GraphTime(100.0)};

GraphTime TimeOfSample(double sample) {
    return GraphTime(100.0) + sample / 1000.0;
}

// Chunk sizes that add up to `total`, with chunks of no samples among them (also first and last).
std::vector<size_t> RandomSplit(std::mt19937_64& random, size_t total, size_t largest) {
    // The sum of the sizes so far plus the samples left equals total throughout, so the result
    // adds up exactly. `largest` must not be 0, since it is used as a divisor. A total of 0 gives
    // one to two empty chunks or no chunk at all.
    std::vector<size_t> sizes;
    if (random() % 2 == 0) {
        sizes.push_back(0);
    }
    size_t left = total;
    while (left > 0) {
        size_t size = 0;
        // Half of the draws (3, 4 and 5) fall to the default case. A size of 0 leaves the
        // remaining count as it is, which puts an empty chunk in the middle and simply draws
        // again.
        switch (random() % 6) {
            case 0:
                size = 0;
                break;
            case 1:
                size = 1 + random() % 3;
                break;
            case 2:
                // Gives 15, 16, 17 or 18.
                size = 15 + random() % 4; // around a pyramid group
                break;
            default:
                size = 1 + random() % largest;
                break;
        }
        // Cuts the last chunk to what remains: with 10 samples left, a drawn size of 17 becomes
        // 10. Without this the unsigned subtraction below would wrap and the loop would run on.
        size = std::min(size, left);
        sizes.push_back(size);
        left -= size;
    }
    if (random() % 2 == 0) {
        sizes.push_back(0);
    }
    return sizes;
}

// ---------------------------------------------------------------------------------------------------------------------
// Analog fixtures and references

std::shared_ptr<const AnalogData> AnalogChunk(std::vector<int16_t> values) {
    // The values are moved into a shared vector that the chunk is built on, so one chunk can be
    // appended many times, or kept by a test next to the collection, through copies of the
    // pointer.
    return std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(std::move(values)));
}

// `values` appended in chunks of the given sizes.
AnalogDataCollection AnalogCollection(const std::vector<int16_t>& values,
                                      const std::vector<size_t>& sizes,
                                      std::optional<SamplingConfiguration> configuration = kConfiguration) {
    // The rate is set before the first chunk arrives. Passing nullopt leaves the collection
    // without one, which is how the tests get readers that cannot convert times.
    AnalogDataCollection collection({});
    if (configuration) {
        collection.SetSamplingConfiguration(*configuration);
    }
    size_t at = 0;
    for (const size_t size : sizes) {
        // Takes the half-open slice [at, at + size). The sizes must not add up to more than the
        // values, because the slices are taken before the total is checked; a size of 0 gives an
        // empty chunk at the current position.
        collection.AddData(AnalogChunk(
            {values.begin() + static_cast<ptrdiff_t>(at), values.begin() + static_cast<ptrdiff_t>(at + size)}));
        at += size;
    }
    // Sizes that add up to too little would leave samples out and make later comparisons fail for
    // the wrong reason, so the fixture reports that itself.
    EXPECT_EQ(at, values.size());
    return collection;
}

// A random walk with occasional jumps, so that thresholds are crossed often and pyramid nodes differ.
std::vector<int16_t> RandomValues(std::mt19937_64& random, size_t count) {
    std::vector<int16_t> values(count);
    int value = 0;
    for (auto& v : values) {
        // The remainder is cast to int before the subtraction: the generator returns unsigned
        // numbers, and 0 - 4 would wrap to a huge value. The step lies between -4 and 4.
        value += static_cast<int>(random() % 9) - 4;
        if (random() % 50 == 0) {
            value = static_cast<int>(random() % 401) - 200;
        }
        // The bound keeps the narrowing to int16_t exact and leaves room for callers that shift
        // the whole walk, such as RandomChunks with offsets of up to 10000 either way.
        value = std::clamp(value, -300, 300);
        v = static_cast<int16_t>(value);
    }
    return values;
}

// Mirrors what the reader's edge search returns: how the search ended and the sample it stands on,
// which is the crossing, the limit or the end of the data depending on the status.
struct NaiveEdgeResult {
    Status status;
    int64_t sample;
};

// The crossing search defined on plain values: the first sample strictly beyond the threshold that follows a sample
// strictly on the near side (for Either, the near side is the starting one, a start on the threshold counting as
// below), with the limit inclusive.
NaiveEdgeResult NaiveFindNextEdge(
    const std::vector<int16_t>& values, int64_t from, int16_t threshold, AnalogEdge type, int64_t limit) {
    const auto end = static_cast<int64_t>(values.size());
    // A start exactly on the threshold is not above it, so an Either search from there looks
    // upward.
    const bool startAbove = values[from] > threshold;
    // Tells whether a sample on the near side has been met, without which a sample beyond the
    // threshold is no crossing. With values 5, 10, 0, 10, threshold 5 and BelowToAbove, the start
    // is not below 5, so the 10 at sample 1 is passed over; the 0 at sample 2 sets the flag and
    // sample 3 is the crossing. Either starts with the flag set because its direction is chosen
    // from the start itself.
    bool nearSideSeen = type == AnalogEdge::BelowToAbove   ? values[from] < threshold
                        : type == AnalogEdge::AboveToBelow ? values[from] > threshold
                                                           : true;
    const bool upward = type == AnalogEdge::BelowToAbove || (type == AnalogEdge::Either && !startAbove);
    // Keeping the end as the default means that "nothing found" and "found at the last possible
    // place" are handled by the same comparisons below.
    int64_t found = end;
    for (int64_t s = from + 1; s < end; ++s) {
        const bool beyond = upward ? values[s] > threshold : values[s] < threshold;
        if (nearSideSeen && beyond) {
            found = s;
            break;
        }
        // Strict comparison on this side too: a sample equal to the threshold neither arms the
        // search nor completes it.
        if (upward ? values[s] < threshold : values[s] > threshold) {
            nearSideSeen = true;
        }
    }
    // A limit at or beyond the end cannot cut the search short.
    if (limit != 0 && limit < end - from && from + limit < found) {
        // Comparing the limit with end - from comes first, so from + limit is not computed for a
        // limit such as kMaxSample, where it would overflow. The test against `found` is strict,
        // so a crossing exactly at the limit wins: for 0, 10 from sample 0 with limit 1, both are
        // 1 and the edge is reported.
        return {Status::LimitReached, from + limit};
    }
    return {found < end ? Status::EdgeFound : Status::EndOfData, found};
}

// An empty range, or one whose end lies before its start, returns a default MinMax. The column
// tests rely on this, as it is also the value they expect for a column no sample falls into.
MinMax NaiveMinMax(const std::vector<int16_t>& values, int64_t first, int64_t end) {
    MinMax result;
    for (int64_t s = first; s < end; ++s) {
        result.Merge(MinMax(values[s], values[s]));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------------
// Digital fixtures and references

// Encodes levels as maximal runs; with `random`, some stretches of seven samples followed by a change (or the end)
// become packed elements instead.
std::shared_ptr<const DigitalData> DigitalChunk(const BitState* levels, size_t count, std::mt19937_64* random) {
    // Returns before levels[0] is read: for an empty chunk behind the last sample, `levels` points
    // one past the end of the vector.
    if (count == 0) {
        return std::make_shared<const DigitalData>(static_cast<const uint8_t*>(nullptr),
                                                   static_cast<const uint8_t*>(nullptr), 1, 1);
    }
    // The builder is told the first level only, and runs are added by length alone, so the level
    // of a run follows from the change at the end of the element before it. Hence at the top of
    // the loop below, i is either 0 or the start of a new level.
    EncodingBuilder builder(levels[0]);
    size_t i = 0;
    while (i < count) {
        if (random != nullptr && count - i >= 7 && (i + 7 == count || levels[i + 7] != levels[i + 6]) &&
            (*random)() % 2 == 0) {
            // Collects the seven samples with the first in the highest place: levels 1, 0, 0, 0,
            // 0, 0, 1 give binary 1000001, which is 65. The condition above accepts a stretch only
            // when the next sample differs from its seventh or does not exist, which keeps the
            // rule that an element starts with a change.
            uint8_t bits = 0;
            for (size_t k = 0; k < 7; ++k) {
                bits = static_cast<uint8_t>((bits << 1) | levels[i + k]);
            }
            builder.Packed(bits);
            i += 7;
            continue;
        }
        // Extends to the end of the stretch of one level, so that the next element starts with a
        // change; levels 1, 1, 1, 0 give a run of 3 and continue at the 0.
        size_t j = i;
        while (j < count && levels[j] == levels[i]) {
            ++j;
        }
        builder.Run(j - i);
        i = j;
    }
    const auto& encoding = builder.Get();
    // Compares the levels the builder recorded with the input, so that a mistake in the encoding
    // shows up here and not as a failed search in some later test.
    EXPECT_EQ(encoding.levels, std::vector<BitState>(levels, levels + count));
    return std::make_shared<const DigitalData>(
        Tervan::Digital::SampleSequence::Create(MakeByteArray(encoding.bytes), encoding.firstLevel, 1, 1));
}

DigitalDataCollection DigitalCollection(const std::vector<BitState>& levels,
                                        const std::vector<size_t>& sizes,
                                        std::mt19937_64* random = nullptr,
                                        std::optional<SamplingConfiguration> configuration = kConfiguration) {
    // Without a random source the chunks hold runs only. As DigitalChunk sees nothing but its own
    // slice, a stretch crossing a chunk boundary is encoded once in each chunk, and the first
    // sample of a chunk need not be a transition; the searches have to compare levels across the
    // boundary.
    DigitalDataCollection collection({});
    if (configuration) {
        collection.SetSamplingConfiguration(*configuration);
    }
    size_t at = 0;
    for (const size_t size : sizes) {
        collection.AddData(DigitalChunk(levels.data() + at, size, random));
        at += size;
    }
    EXPECT_EQ(at, levels.size());
    return collection;
}

// Runs of mostly short, sometimes long lengths (long ones need multi-byte run headers).
std::vector<BitState> RandomLevels(std::mt19937_64& random, size_t count) {
    std::vector<BitState> levels;
    auto level = static_cast<BitState>(random() & 1);
    while (levels.size() < count) {
        const auto choice = random() % 10;
        // Seven draws in ten give 1 to 4 samples, two give 5 to 74 and one gives 70 to 469.
        const size_t length = choice < 7 ? 1 + random() % 4 : choice < 9 ? 5 + random() % 70 : 70 + random() % 400;
        // The last stretch is cut short so that exactly `count` levels come back.
        levels.insert(levels.end(), std::min(length, count - levels.size()), level);
        // Flipping after each stretch makes each drawn length end in a real transition.
        level = static_cast<BitState>(level ^ 1U);
    }
    return levels;
}

// The level tested is that of the sample the search lands on. Forwards that is the sample after
// the change, so LowToHigh means a High following a Low. Backwards it is the sample before the
// change in forward order, so the same kind finds a High that is followed by a Low.
bool IsWanted(BitState level, DigitalEdge type) {
    return type == DigitalEdge::Either || level == (type == DigitalEdge::LowToHigh ? High : Low);
}

// The forward search on plain levels: the first s in (from, limit) that starts a level of the wanted kind.
int64_t NaiveNextEdge(const std::vector<BitState>& levels, int64_t from, int64_t limit, DigitalEdge type) {
    // No sample lies strictly between the two, so the answer is the limit, even when that moves
    // backwards: from 4 with limit 1 gives 1.
    if (from >= limit) {
        return from == limit ? from : limit;
    }
    // Starting one past `from` means a transition at `from` itself is not reported again, which
    // lets a caller continue from the last result. For Low, Low, High, High, Low, High, a rising
    // search from 2 skips the change at 2 and returns 5.
    for (int64_t s = from + 1; s < limit; ++s) {
        if (levels[s] != levels[s - 1] && IsWanted(levels[s], type)) {
            return s;
        }
    }
    return limit;
}

// The backward search on plain levels, in forward terms: the base of the result (p + 1 for the latest p in
// [limitBase, fromBase - 2] that ends a level of the wanted kind), or limitBase.
int64_t NaivePreviousEdge(const std::vector<BitState>& levels, int64_t fromBase, int64_t limitBase, DigitalEdge type) {
    // A reverse iterator with base b reads sample b - 1, so the search starts from sample fromBase
    // - 1 and the first candidate is the one before it. For Low, Low, High, High, Low with base 5,
    // p starts at 3: High next to a Low at 4, so a LowToHigh search returns base 4. HighToLow goes
    // on to p = 1, the Low before the High at 2, and returns 2.
    for (int64_t p = fromBase - 2; p >= limitBase; --p) {
        if (levels[p] != levels[p + 1] && IsWanted(levels[p], type)) {
            return p + 1;
        }
    }
    return limitBase;
}

// ---------------------------------------------------------------------------------------------------------------------
// Positioning and stepping, the same table for both readers and for several chunk layouts of ten samples

enum class Step { Increment, Decrement, Advance, Read };

// One action on an iterator placed at `start`, with the state expected afterwards. Both readers go
// through the same rows, so the positions refer to a collection of exactly ten samples.
struct StepCase {
    // May be 10, the end position, which can be stood on but not read.
    int64_t start;
    Step step;
    // The distance for Advance and the offset from `start` for Read; the single steps ignore it.
    int64_t argument;
    // Where the iterator stands afterwards (unchanged on an error).
    int64_t expectedSample;
    // The exact message expected, or kNoError when the step has to succeed.
    const char* error;
    // For Read: the sample whose value is read.
    int64_t readSample;
};

// Position 10 may be reached but not read: from 4, advancing by 6 is fine while reading at offset
// 6 is refused, and from 10 reading at offset -1 gives sample 9. The rows with the smallest and
// largest int64_t check that the range test survives offsets whose sum with the position would
// overflow, such as 9 + kMaxSample. A last column of -1 means no value is compared.
const StepCase kStepCases[] = {
    {4, Step::Increment, 0, 5, kNoError, -1},
    {9, Step::Increment, 0, 10, kNoError, -1},
    {10, Step::Increment, 0, 10, kOutOfRange, -1},
    {10, Step::Decrement, 0, 9, kNoError, -1},
    {5, Step::Decrement, 0, 4, kNoError, -1},
    {1, Step::Decrement, 0, 0, kNoError, -1},
    {0, Step::Decrement, 0, 0, kOutOfRange, -1},
    {4, Step::Advance, 3, 7, kNoError, -1},
    {7, Step::Advance, -6, 1, kNoError, -1},
    {4, Step::Advance, 6, 10, kNoError, -1},
    {10, Step::Advance, -10, 0, kNoError, -1},
    {4, Step::Advance, 0, 4, kNoError, -1},
    {4, Step::Advance, 7, 4, kOutOfRange, -1},
    {4, Step::Advance, -5, 4, kOutOfRange, -1},
    {4, Step::Advance, kMaxSample, 4, kOutOfRange, -1},
    {5, Step::Read, -1, 5, kNoError, 4},
    {4, Step::Read, 5, 4, kNoError, 9},
    {0, Step::Read, 9, 0, kNoError, 9},
    {9, Step::Read, -9, 9, kNoError, 0},
    {3, Step::Read, 0, 3, kNoError, 3},
    {4, Step::Read, 6, 4, kOutOfRange, -1},
    {4, Step::Read, -5, 4, kOutOfRange, -1},
    {10, Step::Read, 0, 10, kOutOfRange, -1},
    {10, Step::Read, -1, 10, kNoError, 9},
    {0, Step::Read, std::numeric_limits<int64_t>::min(), 0, kOutOfRange, -1},
    {9, Step::Read, kMaxSample, 9, kOutOfRange, -1},
};

// Ten samples split in several ways, chunks without samples included.
const std::vector<std::vector<size_t>> kTenSampleLayouts = {
    {5, 5}, {10}, {5, 0, 0, 5}, {0, 5, 0, 5, 0}, {1, 4, 1, 4}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
};

// Puts the split into the failure message, since the same checks run for many layouts; sizes 5, 0,
// 5 give "chunks 5 0 5".
std::string LayoutName(const std::vector<size_t>& sizes) {
    std::string name = "chunks";
    for (const size_t size : sizes) {
        name += " " + std::to_string(size);
    }
    return name;
}

// Works for both readers because their iterators share the same operators. `expected` must hold
// ten values, as the table's positions are written for that count.
template <typename Reader, typename Value>
void CheckStepping(const Reader& reader, const std::vector<Value>& expected, const std::string& layout) {
    const auto count = static_cast<int64_t>(expected.size());
    for (const auto& c : kStepCases) {
        const std::string name = layout + ", from " + std::to_string(c.start) + " step " +
                                 std::to_string(static_cast<int>(c.step)) + " by " + std::to_string(c.argument);
        // A fresh iterator for each row keeps a refused step from influencing the next one.
        auto it = reader.IteratorAt(c.start);
        Value read{};
        const std::string error = ErrorOf([&] {
            switch (c.step) {
                case Step::Increment:
                    ++it;
                    break;
                case Step::Decrement:
                    --it;
                    break;
                case Step::Advance:
                    it += c.argument;
                    break;
                case Step::Read:
                    read = it[c.argument];
                    break;
            }
        });
        // Error and position are checked together: a refused step has to leave the iterator where
        // it was, and the read further down shows that it can still be used there.
        EXPECT_EQ(error, c.error) << name;
        EXPECT_EQ(it.GetSampleNumber(), c.expectedSample) << name;
        if (c.step == Step::Read && c.readSample >= 0) {
            EXPECT_EQ(read, expected[c.readSample]) << name;
        }
        // The iterator stands where its sample number says, after success and failure alike.
        if (it.GetSampleNumber() < count) {
            EXPECT_EQ(*it, expected[it.GetSampleNumber()]) << name;
        } else {
            // The end position is checked for refusing a read, where the branch above compares a
            // value.
            EXPECT_EQ(ErrorOf([&] { *it; }), kOutOfRange) << name;
        }
    }
    EXPECT_EQ(reader.Begin().GetSampleNumber(), 0);
    EXPECT_TRUE(reader.End() == reader.IteratorAt(count));
    EXPECT_EQ(reader.End() - reader.Begin(), count);
    EXPECT_TRUE(reader.Begin() < reader.End());
    EXPECT_EQ(ErrorOf([&] { reader.IteratorAt(count + 1); }), kOutOfRange) << layout;
    EXPECT_EQ(ErrorOf([&] { reader.IteratorAt(-1); }), kOutOfRange) << layout;

    // A full walk each way, back from the positioned end and from the end reached by stepping.
    std::vector<Value> forward;
    // Declared outside the loop because the end it arrives at by stepping is used again below.
    auto it = reader.Begin();
    for (; it != reader.End(); ++it) {
        forward.push_back(*it);
    }
    EXPECT_EQ(forward, expected) << layout;
    // The two ends compare equal but are reached differently, one by lookup and one by walking off
    // the last sample. With empty chunks at the end of the layout, stepping back has to find the
    // last real sample from either.
    for (auto end : {reader.End(), it}) {
        std::vector<Value> backward;
        while (end != reader.Begin()) {
            // Steps before reading, since the end itself holds no sample; the loop stops once the
            // first sample has been read.
            --end;
            backward.push_back(*end);
        }
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward, expected) << layout;
    }
}

TEST(AnalogReaderTest, PositionsAndStepsAcrossChunksOfAnyLayout) {
    // All values differ, so an iterator off by one sample reads a wrong value and cannot pass by
    // luck.
    const std::vector<int16_t> values = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    for (const auto& sizes : kTenSampleLayouts) {
        const auto collection = AnalogCollection(values, sizes);
        CheckStepping(collection.GetReader(), values, LayoutName(sizes));
    }
}

TEST(DigitalReaderTest, PositionsAndStepsAcrossChunksOfAnyLayout) {
    // The layouts cut these levels both at a change and inside a stretch: with sizes 1, 4, 1, 4
    // the boundaries fall at 1 (between two Lows), 5 (Low to High) and 6 (between two Highs).
    const std::vector<BitState> levels = {Low, Low, High, High, Low, High, High, Low, Low, High};
    for (const auto& sizes : kTenSampleLayouts) {
        const auto collection = DigitalCollection(levels, sizes);
        CheckStepping(collection.GetReader(), levels, LayoutName(sizes));
    }
}

TEST(AnalogReaderTest, EmptyReaderHasNoSamples) {
    // A collection without chunks and one holding nothing but empty chunks must behave alike,
    // though the second one has chunks to look through.
    for (const auto& sizes : {std::vector<size_t>{}, std::vector<size_t>{0, 0}}) {
        const auto collection = AnalogCollection({}, sizes);
        const auto reader = collection.GetReader();
        EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 0}));
        EXPECT_TRUE(reader.Begin() == reader.End());
        EXPECT_EQ(ErrorOf([&] { *reader.Begin(); }), kOutOfRange);
        EXPECT_EQ(ErrorOf([&] { --reader.IteratorAt(0); }), kOutOfRange);
        EXPECT_EQ(ErrorOf([&] { ++reader.IteratorAt(0); }), kOutOfRange);
        // The order of the bounds is checked before their range, so an empty interval gives its
        // own message here while {0, 1} is refused for lying outside the samples.
        EXPECT_EQ(ErrorOf([&] { reader.GetMinMax({0, 0}); }), "first sample can not be greater than last sample");
        EXPECT_EQ(ErrorOf([&] { reader.GetMinMax({0, 1}); }), kSampleOutOfRange);
        EXPECT_EQ(ErrorOf([&] { reader.Begin().FindNextAbove(0); }), kOutOfRange);
        EXPECT_EQ(ErrorOf([&] { AnalogReader::FindNextEdge(reader.Begin(), 0, AnalogEdge::Either, 0); }), kOutOfRange);
        // Asking for no columns does not excuse a start that is not on a sample.
        EXPECT_EQ(ErrorOf([&] { reader.GetMinMaxColumns(TimeOfSample(0), 0, 0.001); }), kSampleOutOfRange);
        // An empty interval visits nothing wherever it lies: there is no sample to lie outside of.
        bool visited = false;
        reader.VisitSamples({500, 500}, [&](std::span<const int16_t>) { visited = true; });
        EXPECT_FALSE(visited);
        EXPECT_EQ(ErrorOf([&] { reader.VisitSamples({1, 0}, [](std::span<const int16_t>) {}); }), kOutOfRange);
        EXPECT_EQ(ErrorOf([&] { reader.VisitSamples({0, 1}, [](std::span<const int16_t>) {}); }), kOutOfRange);
    }
}

TEST(DigitalReaderTest, EmptyReaderHasNoSamples) {
    const auto collection = DigitalCollection({}, {0});
    const auto reader = collection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 0}));
    EXPECT_TRUE(reader.Begin() == reader.End());
    EXPECT_EQ(ErrorOf([&] { *reader.Begin(); }), kOutOfRange);
    EXPECT_EQ(ErrorOf([&] { --reader.IteratorAt(0); }), kOutOfRange);
    // Unlike the analog search, which refuses to start at the end, the digital one returns the
    // limit when start and limit coincide, so equal positions are valid even with nothing to read.
    EXPECT_TRUE(DigitalReader::FindNextEdge(reader.Begin(), reader.End(), DigitalEdge::Either) == reader.End());
    const DigitalReader::ReverseIterator rend(reader.Begin());
    EXPECT_TRUE(DigitalReader::FindPreviousEdge(rend, rend, DigitalEdge::Either) == rend);
    bool visited = false;
    reader.VisitRuns({500, 500}, [&](int64_t, BitState) { visited = true; });
    EXPECT_FALSE(visited);
    EXPECT_EQ(ErrorOf([&] { reader.VisitRuns({0, 1}, [](int64_t, BitState) {}); }), kOutOfRange);
}

TEST(CollectionReaderTest, ReaderIsASnapshotThatKeepsItsChunks) {
    // Filled by the collection's callback with the sample range of each chunk let go. It is
    // declared before the collection because the callback holds a reference to it.
    std::vector<std::pair<int64_t, int64_t>> released;
    AnalogDataCollection collection({nullptr, [&](const SampleData<AnalogData>& entry) {
                                         released.emplace_back(entry.mFirstSample, entry.mEndSample);
                                     }});
    collection.SetSamplingConfiguration(kConfiguration);
    collection.AddData(AnalogChunk({1, 2, 3}));
    auto reader = collection.GetReader();
    collection.AddData(AnalogChunk({4, 5}));
    // Changed after the reader was taken: the reader's times must still come from the earlier rate
    // and start.
    collection.SetSamplingConfiguration({50.0, GraphTime(7.0)});
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 3}));
    EXPECT_EQ(reader.GetTimeInterval(), (TimeRange{TimeOfSample(0), TimeOfSample(3)}));
    EXPECT_EQ(collection.GetReader().GetSampleInterval(), (SampleInterval{0, 5}));

    // A discard hides the chunk from later readers but not from this one.
    collection.DiscardDataOlderThan(3);
    // Sample numbers are not shifted by a discard; the remaining chunk still begins at 3.
    EXPECT_EQ(collection.GetReader().GetSampleInterval(), (SampleInterval{3, 5}));
    // The first chunk is hidden from new readers but still shown by `reader`, so the callback must
    // not have run yet.
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(reader.GetMinMax({0, 3}), MinMax(1, 3));
    EXPECT_EQ(reader.GetChunk(0).mEndSample, 3);
    EXPECT_EQ(ErrorOf([&] { reader.GetChunk(1); }), kBadIndex);

    // Moving keeps iterators valid; assigning over a handle unregisters the reader it held.
    auto it = reader.IteratorAt(1);
    AnalogReader moved = std::move(reader);
    ++it;
    EXPECT_EQ(*it, 3);
    // The reader being replaced is the last one showing the hidden chunk, so this assignment is
    // what lets the chunk go and triggers the callback with {0, 3}. The iterator `it` belonged to
    // that reader and is not used from here on.
    moved = collection.GetReader();
    EXPECT_EQ(released, (std::vector<std::pair<int64_t, int64_t>>{{0, 3}}));
    EXPECT_EQ(moved.Begin().GetSampleNumber(), 3);
    EXPECT_EQ(*moved.Begin(), 4);
}

// ---------------------------------------------------------------------------------------------------------------------
// Analog searches

TEST(AnalogReaderTest, FindNextAboveAndBelowNeverReportTheStartingSample) {
    // The start of 5 is above 4 yet the search from 0 returns 2, the next value above it. From 1,
    // looking for a value below 3 passes the two samples equal to 3 and ends at 6, because
    // equality does not count.
    const std::vector<int16_t> values = {5, 0, 9, 3, 3, 9};
    const auto collection = AnalogCollection(values, {2, 0, 1, 3});
    const auto reader = collection.GetReader();
    EXPECT_EQ(reader.IteratorAt(0).FindNextAbove(4).GetSampleNumber(), 2);
    EXPECT_EQ(reader.IteratorAt(2).FindNextAbove(4).GetSampleNumber(), 5);
    EXPECT_EQ(reader.IteratorAt(0).FindNextBelow(5).GetSampleNumber(), 1);
    EXPECT_EQ(reader.IteratorAt(1).FindNextBelow(3).GetSampleNumber(), 6);
    // From the last sample nothing follows and the search returns the end. Starting at the end is
    // an error instead, as there is no sample to start from.
    EXPECT_TRUE(reader.IteratorAt(5).FindNextAbove(-100) == reader.End());
    EXPECT_EQ(ErrorOf([&] { reader.End().FindNextAbove(0); }), kOutOfRange);
    EXPECT_EQ(ErrorOf([&] { reader.End().FindNextBelow(0); }), kOutOfRange);
}

// All rows use threshold 5, so 5 is the value on the threshold. A limit counts samples from the
// start and 0 means none: for 0, 0, 10 from sample 0 with limit 1 the crossing at 2 lies too far,
// and the search reports the limit at sample 1.
TEST(AnalogReaderTest, FindNextEdgeExamples) {
    const struct {
        const char* name;
        std::vector<int16_t> values;
        int64_t from;
        AnalogEdge type;
        int64_t limit;
        Status status;
        int64_t sample;
    } cases[] = {
        {"rising from below", {0, 5, 10}, 0, AnalogEdge::BelowToAbove, 0, Status::EdgeFound, 2},
        {"falling first approaches from above", {0, 5, 10}, 0, AnalogEdge::AboveToBelow, 0, Status::EndOfData, 3},
        {"either from the threshold looks upward", {0, 5, 10}, 1, AnalogEdge::Either, 0, Status::EdgeFound, 2},
        {"either from above looks downward", {10, 5, 0}, 0, AnalogEdge::Either, 0, Status::EdgeFound, 2},
        {"rising from the threshold waits for a sample below",
         {5, 10, 0, 10},
         0,
         AnalogEdge::BelowToAbove,
         0,
         Status::EdgeFound,
         3},
        {"crossing beyond the limit", {0, 0, 10}, 0, AnalogEdge::BelowToAbove, 1, Status::LimitReached, 1},
        {"crossing at the limit is found", {0, 10}, 0, AnalogEdge::BelowToAbove, 1, Status::EdgeFound, 1},
        {"limit 0 is no limit", {0, 0, 0, 0, 10}, 0, AnalogEdge::BelowToAbove, 0, Status::EdgeFound, 4},
        {"the approach is not bounded, the crossing is",
         {10, 10, 0, 10},
         0,
         AnalogEdge::BelowToAbove,
         2,
         Status::LimitReached,
         2},
        {"no crossing within a limit before the end", {0, 0, 0, 0}, 0, AnalogEdge::Either, 2, Status::LimitReached, 2},
        {"no crossing with the limit at the end", {0, 0, 0, 0}, 0, AnalogEdge::Either, 4, Status::EndOfData, 4},
        {"no crossing with the limit beyond the end",
         {0, 0, 0},
         1,
         AnalogEdge::Either,
         kMaxSample,
         Status::EndOfData,
         3},
        {"from the last sample", {0, 10}, 1, AnalogEdge::Either, 0, Status::EndOfData, 2},
    };
    for (const auto& c : cases) {
        // Runs each row on one chunk and again with a boundary and an empty chunk right behind the
        // first sample, so that the approach and the crossing often fall into different chunks.
        for (const auto& sizes :
             {std::vector<size_t>{c.values.size()}, std::vector<size_t>{1, 0, c.values.size() - 1}}) {
            const auto collection = AnalogCollection(c.values, sizes);
            const auto reader = collection.GetReader();
            const auto from = reader.IteratorAt(c.from);
            const auto result = AnalogReader::FindNextEdge(from, 5, c.type, c.limit);
            EXPECT_EQ(result.mStatus, c.status) << c.name;
            EXPECT_EQ(result.mPosition.GetSampleNumber(), c.sample) << c.name;
            // The search takes a position and returns another; the one passed in must stay where
            // it was.
            EXPECT_EQ(from.GetSampleNumber(), c.from) << c.name;
        }
    }
    const auto collection = AnalogCollection({0, 10}, {2});
    const auto reader = collection.GetReader();
    EXPECT_EQ(ErrorOf([&] { AnalogReader::FindNextEdge(reader.End(), 5, AnalogEdge::Either, 0); }), kOutOfRange);
}

TEST(AnalogReaderTest, SearchesMatchPlainValuesOverRandomChunkSplits) {
    // A fixed seed repeats the same rounds on each run, so a reported round and query can be
    // reproduced.
    std::mt19937_64 random(11);
    const AnalogEdge types[] = {AnalogEdge::BelowToAbove, AnalogEdge::AboveToBelow, AnalogEdge::Either};
    for (int round = 0; round < 12; ++round) {
        const auto values = RandomValues(random, 200 + random() % 3000);
        // Even rounds keep chunks to 64 samples, which makes a search cross many of them; odd
        // rounds allow up to 700, long enough to skip ahead within one.
        const auto sizes = RandomSplit(random, values.size(), round % 2 == 0 ? 64 : 700);
        const auto collection = AnalogCollection(values, sizes);
        const auto reader = collection.GetReader();
        const auto end = static_cast<int64_t>(values.size());
        for (int query = 0; query < 150; ++query) {
            const auto from = static_cast<int64_t>(random() % values.size());
            // Takes a value that occurs in the data and shifts it by -1, 0 or 1, so that samples
            // exactly on the threshold come up often, which is where strict and non-strict
            // comparisons differ.
            const auto threshold =
                static_cast<int16_t>(values[random() % values.size()] + static_cast<int>(random() % 3) - 1);
            const auto it = reader.IteratorAt(from);
            const std::string name = "round " + std::to_string(round) + " from " + std::to_string(from) +
                                     " threshold " + std::to_string(threshold);

            // The reference for the plain searches: it starts after `from` and stops at the first
            // value strictly beyond the threshold, or at the end.
            int64_t above = from + 1;
            while (above < end && values[above] <= threshold) {
                ++above;
            }
            int64_t below = from + 1;
            while (below < end && values[below] >= threshold) {
                ++below;
            }
            EXPECT_EQ(it.FindNextAbove(threshold).GetSampleNumber(), above) << name;
            EXPECT_EQ(it.FindNextBelow(threshold).GetSampleNumber(), below) << name;

            const AnalogEdge type = types[random() % 3];
            // Mixes no limit, limits that stop almost at once, random ones and one far beyond the
            // data.
            const int64_t limits[] = {0, 1, 2, static_cast<int64_t>(random() % 200), kMaxSample};
            const int64_t limit = limits[random() % 5];
            const auto expected = NaiveFindNextEdge(values, from, threshold, type, limit);
            const auto result = AnalogReader::FindNextEdge(it, threshold, type, limit);
            EXPECT_EQ(result.mStatus, expected.status)
                << name << " type " << static_cast<int>(type) << " limit " << limit;
            EXPECT_EQ(result.mPosition.GetSampleNumber(), expected.sample)
                << name << " type " << static_cast<int>(type) << " limit " << limit;
            if (result.mPosition.GetSampleNumber() < end) {
                EXPECT_EQ(*result.mPosition, values[result.mPosition.GetSampleNumber()]) << name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Analog range queries

TEST(AnalogReaderTest, MinMaxMatchesPlainValuesOverRandomChunkSplits) {
    std::mt19937_64 random(12);
    for (int round = 0; round < 12; ++round) {
        const auto values = RandomValues(random, 100 + random() % 3000);
        const auto collection = AnalogCollection(values, RandomSplit(random, values.size(), 400));
        const auto reader = collection.GetReader();
        for (int query = 0; query < 100; ++query) {
            // `first` may be any sample and `end` lies between 1 and the sample count. When they
            // are out of order they are swapped and the end moved on by one: 7 and 3 become [3,
            // 8), and 5 and 5 become [5, 6), so no query is empty or runs past the data.
            int64_t first = static_cast<int64_t>(random() % values.size());
            int64_t end = static_cast<int64_t>(random() % values.size()) + 1;
            if (first >= end) {
                std::swap(first, end);
                ++end;
            }
            EXPECT_EQ(reader.GetMinMax({first, end}), NaiveMinMax(values, first, end))
                << "round " << round << " [" << first << ", " << end << ")";
        }
    }
    const auto collection = AnalogCollection({1, 2, 3}, {3});
    const auto reader = collection.GetReader();
    // An empty or reversed interval is an error here, while VisitSamples accepts an empty one.
    EXPECT_EQ(ErrorOf([&] { reader.GetMinMax({2, 2}); }), "first sample can not be greater than last sample");
    EXPECT_EQ(ErrorOf([&] { reader.GetMinMax({2, 1}); }), "first sample can not be greater than last sample");
    EXPECT_EQ(ErrorOf([&] { reader.GetMinMax({-1, 2}); }), kSampleOutOfRange);
    EXPECT_EQ(ErrorOf([&] { reader.GetMinMax({0, 4}); }), kSampleOutOfRange);
}

TEST(AnalogReaderTest, MinMaxColumnsExamples) {
    // Stands for a column without samples. In the first row, columns of 0.4 samples have edges at
    // 0, 0.4, 0.8, 1.2, 1.6 and 2, which round to 0, 0, 1, 1, 2 and 2, so just the second and
    // fourth column hold a sample.
    const auto empty = MinMax();
    const struct {
        const char* name;
        std::vector<int16_t> values;
        std::vector<size_t> sizes;
        double startSample;
        uint64_t columnCount;
        double samplesPerColumn;
        std::vector<MinMax> expected;
    } cases[] = {
        {"columns narrower than a sample", {1, 2, 3}, {3}, 0, 5, 0.4, {empty, {1, 1}, empty, {2, 2}, empty}},
        {"columns ending at chunk boundaries", {1, 2, 3, 4, 5, 6}, {3, 3}, 0, 2, 3, {{1, 3}, {4, 6}}},
        {"the same with chunks without samples between",
         {1, 2, 3, 4, 5, 6},
         {0, 3, 0, 0, 3, 0},
         0,
         2,
         3,
         {{1, 3}, {4, 6}}},
        {"a column over three chunks", {9, 1, 2, 3, 4, 5, 6, -9}, {2, 2, 4}, 1, 1, 6, {{1, 6}}},
        {"a column over chunks of one sample", {5, -3, 8, 0}, {1, 1, 0, 1, 1}, 0, 2, 2, {{-3, 5}, {0, 8}}},
        {"edges rounded to the nearest sample", {1, 2, 3, 4, 5, 6}, {2, 4}, 0.4, 2, 2.2, {{1, 3}, {4, 5}}},
        {"the last column ends at the end", {1, 2, 3, 4}, {4}, 1, 1, 3, {{2, 4}}},
        {"no columns", {1, 2}, {2}, 1, 0, 1, {}},
    };
    for (const auto& c : cases) {
        const auto collection = AnalogCollection(c.values, c.sizes);
        const auto reader = collection.GetReader();
        // The rows give widths in samples, and at 1000 samples per second dividing by 1000 turns
        // them into seconds. For a start of 0.4 and a width of 2.2 the edges 0.4, 2.6 and 4.8
        // round to 0, 3 and 5, so the columns hold the values 1 to 3 and 4 to 5.
        EXPECT_EQ(reader.GetMinMaxColumns(TimeOfSample(c.startSample), c.columnCount, c.samplesPerColumn / 1000.0),
                  c.expected)
            << c.name;
    }
}

TEST(AnalogReaderTest, MinMaxColumnsRefusesBadRequestsBeforeSizingTheResult) {
    const auto collection = AnalogCollection({1, 2, 3, 4}, {2, 2});
    const auto reader = collection.GetReader();
    const auto start = TimeOfSample(0);
    // The largest int32_t is still an allowed count and fails because the columns run past the
    // data; one more is refused for the count itself. There the width is 1e-12 s, so 2^31 columns
    // span only about 2.1 of the four samples and the range check could not catch it.
    const struct {
        const char* name;
        GraphTime start;
        uint64_t columnCount;
        double secondsPerColumn;
        const char* error;
    } cases[] = {
        {"start before the samples", TimeOfSample(-1), 1, 0.001, kSampleOutOfRange},
        {"start at the end, no columns", TimeOfSample(4), 0, 0.001, kSampleOutOfRange},
        {"last column past the end", start, 5, 0.001, kBadIndex},
        {"huge count within the 32-bit columns", start, std::numeric_limits<int32_t>::max(), 0.001, kBadIndex},
        {"count beyond the 32-bit columns", start, uint64_t{1} << 31, 1e-12, "GetMinMaxColumns: too many columns"},
        {"count far beyond", start, std::numeric_limits<uint64_t>::max(), 1e-12, "GetMinMaxColumns: too many columns"},
        {"zero width", start, 2, 0.0, "GetMinMaxColumns: the column width must be positive"},
        {"negative width", start, 2, -0.001, "GetMinMaxColumns: the column width must be positive"},
        {"width not a number", start, 2, std::numeric_limits<double>::quiet_NaN(),
         "GetMinMaxColumns: the column width must be positive"},
        {"infinite width", start, 2, std::numeric_limits<double>::infinity(),
         "GetMinMaxColumns: the column width must be positive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { reader.GetMinMaxColumns(c.start, c.columnCount, c.secondsPerColumn); }), c.error)
            << c.name;
    }
    // With no columns the width is not looked at, so even 0 passes as long as the start lies on a
    // sample.
    EXPECT_TRUE(reader.GetMinMaxColumns(TimeOfSample(3), 0, 0.0).empty());
}

// The extremes of each column of samples, value by value.
std::vector<MinMax> NaiveColumns(const std::vector<int16_t>& values,
                                 GraphTime start,
                                 uint64_t columns,
                                 double secondsPerColumn) {
    const auto count = static_cast<int64_t>(values.size());
    std::vector<MinMax> expected;
    for (uint64_t i = 0; i < columns; ++i) {
        // Each edge is computed from the start and not by adding widths up, so rounding errors do
        // not accumulate. The end of one column is the same expression as the beginning of the
        // next, so neighbours leave no gap and share no sample.
        const int64_t first = kConfiguration.TimeToSample(start + static_cast<double>(i) * secondsPerColumn);
        const int64_t end = kConfiguration.TimeToSample(start + static_cast<double>(i + 1) * secondsPerColumn);
        // Clips a last edge that rounds to past the data.
        expected.push_back(NaiveMinMax(values, first, std::min(end, count)));
    }
    return expected;
}

TEST(AnalogReaderTest, MinMaxColumnsMatchPlainValuesOverRandomChunkSplits) {
    std::mt19937_64 random(13);
    for (int round = 0; round < 40; ++round) {
        const auto values = RandomValues(random, 50 + random() % 4000);
        const auto collection = AnalogCollection(values, RandomSplit(random, values.size(), round % 2 ? 50 : 900));
        const auto reader = collection.GetReader();
        const auto count = static_cast<int64_t>(values.size());
        // Between 0.3 and 50.29 samples, so both columns without any sample and columns over
        // several chunks occur.
        const double samplesPerColumn = 0.3 + static_cast<double>(random() % 5000) / 100.0;
        const auto startSample = static_cast<int64_t>(random() % values.size());
        // Truncates, so the last column ends at or before the end of the data: 100 samples at a
        // width of 30 give 3 columns. Close to the end the count can be 0, which is a valid
        // request too.
        const auto columns = static_cast<uint64_t>(static_cast<double>(count - startSample) / samplesPerColumn);
        const auto start = TimeOfSample(static_cast<double>(startSample));
        const double secondsPerColumn = samplesPerColumn / 1000.0;
        EXPECT_EQ(reader.GetMinMaxColumns(start, columns, secondsPerColumn),
                  NaiveColumns(values, start, columns, secondsPerColumn))
            << "round " << round << " start " << startSample << " samples per column " << samplesPerColumn;
    }
}

// Chunks of many blocks of samples, so that column edges split chunks far from both ends, and columns narrower and
// wider than a chunk; and many columns a little wider than 4096 samples (whose chunk reads are prefetched a batch of
// columns ahead), so that the batches follow one another.
TEST(AnalogReaderTest, MinMaxColumnsOverLargeChunksMatchPlainValues) {
    std::mt19937_64 random(17);
    for (int round = 0; round < 9; ++round) {
        // Every third round takes at least 400000 samples, which at widths of 4096.5 to 5095.5
        // makes roughly 78 to 102 columns.
        const bool manyWide = round % 3 == 2;
        const auto values = RandomValues(random, (manyWide ? 400000 : 60000) + random() % 20000);
        const auto collection = AnalogCollection(values, RandomSplit(random, values.size(), 30000));
        const auto reader = collection.GetReader();
        const auto count = static_cast<int64_t>(values.size());
        // The three kinds of rounds are 37.3 samples, many columns within one chunk; 9000 to
        // 38999, about as wide as a chunk or wider; and a little above 4096 for the rounds with
        // many columns.
        double samplesPerColumn = 37.3;
        if (manyWide) {
            samplesPerColumn = 4096.5 + static_cast<double>(random() % 1000);
        } else if (round % 3 == 1) {
            samplesPerColumn = 9000.0 + static_cast<double>(random() % 30000);
        }
        const auto startSample = static_cast<int64_t>(random() % 1000);
        const auto columns = static_cast<uint64_t>(static_cast<double>(count - startSample) / samplesPerColumn);
        const auto start = TimeOfSample(static_cast<double>(startSample));
        const double secondsPerColumn = samplesPerColumn / 1000.0;
        EXPECT_EQ(reader.GetMinMaxColumns(start, columns, secondsPerColumn),
                  NaiveColumns(values, start, columns, secondsPerColumn))
            << "round " << round << " samples per column " << samplesPerColumn;
    }
}

TEST(AnalogReaderTest, ValueSets) {
    const std::vector<int16_t> values = {10, 11, 12, 13, 14, 15, 16, 17};
    const auto collection = AnalogCollection(values, {3, 0, 2, 3});
    const auto reader = collection.GetReader();

    const auto one = reader.GetValueSet(TimeRange{TimeOfSample(3), TimeOfSample(4)}, 0);
    EXPECT_EQ(one.mValues, (std::vector<int16_t>{13}));
    EXPECT_EQ(one.mFirstSampleTime, TimeOfSample(3));
    EXPECT_EQ(one.mSampleRate, 1000.0);

    // The times round to samples 3 and 5, and a padding of 2 on both sides widens [3, 5) to [1,
    // 7). The time of the first sample includes the padding.
    const auto padded = reader.GetValueSet(TimeRange{TimeOfSample(2.6), TimeOfSample(5.2)}, 2);
    EXPECT_EQ(padded.mValues, (std::vector<int16_t>{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(padded.mFirstSampleTime, TimeOfSample(1));
    EXPECT_EQ(reader.GetValueSet(SampleInterval{0, 8}).mValues, values);

    // Padding is an unsigned 64-bit count, so it must be checked before it is mixed with signed
    // sample numbers. Read as a signed number, ~0ULL would be -1 and turn [2, 3) into the reversed
    // interval from 3 to 2, yet the request has to be refused as out of range.
    const struct {
        const char* name;
        std::function<void()> request;
        const char* error;
    } refusals[] = {
        {"padding before the first sample",
         [&] {
             reader.GetValueSet({TimeOfSample(0), TimeOfSample(2)}, 1);
         },
         kOutOfRange},
        {"padding past the end",
         [&] {
             reader.GetValueSet({TimeOfSample(6), TimeOfSample(8)}, 1);
         },
         kOutOfRange},
        {"padding beyond the 64-bit range",
         [&] {
             reader.GetValueSet({TimeOfSample(2), TimeOfSample(3)}, ~0ULL);
         },
         kOutOfRange},
        {"padding at the 64-bit limit",
         [&] {
             reader.GetValueSet({TimeOfSample(2), TimeOfSample(3)}, uint64_t{1} << 63);
         },
         kOutOfRange},
        {"empty interval",
         [&] {
             reader.GetValueSet(SampleInterval{5, 5});
         },
         "invalid SampleInterval"},
        {"reversed interval",
         [&] {
             reader.GetValueSet(SampleInterval{5, 4});
         },
         "invalid SampleInterval"},
        {"empty time interval",
         [&] {
             reader.GetValueSet({TimeOfSample(3), TimeOfSample(3)}, 0);
         },
         "invalid SampleInterval"},
        {"starting at the end",
         [&] {
             reader.GetValueSet(SampleInterval{8, 9});
         },
         kOutOfRange},
        {"running past the end",
         [&] {
             reader.GetValueSet(SampleInterval{6, 9});
         },
         kOutOfRange},
        {"huge interval",
         [&] {
             reader.GetValueSet(SampleInterval{0, kMaxSample});
         },
         kOutOfRange},
        {"starting before the samples",
         [&] {
             reader.GetValueSet(SampleInterval{-1, 2});
         },
         kOutOfRange},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(ErrorOf(r.request), r.error) << r.name;
    }
}

TEST(AnalogReaderTest, VisitSamplesHandsOutTheChunksStorageBlockByBlock) {
    const std::vector<int16_t> values = {10, 11, 12, 13, 14, 15, 16, 17};
    // The chunks cover [0, 3), nothing, [3, 5) and [5, 8).
    const auto collection = AnalogCollection(values, {3, 0, 2, 3});
    const auto reader = collection.GetReader();
    const auto visit = [&](SampleInterval interval) {
        // The blocks are copied so that they can be compared after the visit; the spans themselves
        // are views into chunk storage.
        std::vector<std::vector<int16_t>> blocks;
        reader.VisitSamples(interval,
                            [&](std::span<const int16_t> block) { blocks.emplace_back(block.begin(), block.end()); });
        return blocks;
    };
    using Blocks = std::vector<std::vector<int16_t>>;
    EXPECT_EQ(visit({0, 8}), (Blocks{{10, 11, 12}, {13, 14}, {15, 16, 17}}));
    // The first and last block are cut to the interval while those between come whole; the empty
    // chunk yields no block.
    EXPECT_EQ(visit({2, 6}), (Blocks{{12}, {13, 14}, {15}}));
    EXPECT_EQ(visit({3, 5}), (Blocks{{13, 14}}));
    EXPECT_EQ(visit({4, 4}), Blocks{});
    EXPECT_EQ(visit({8, 8}), Blocks{});
    // The spans point into the chunks themselves: no copy is made.
    reader.VisitSamples({5, 6}, [&](std::span<const int16_t> block) {
        // The empty chunk counts as index 1, so samples 5 to 7 lie in chunk 3.
        EXPECT_EQ(block.data(), reader.GetChunk(3).mData->GetSamples().data());
    });
    // The empty interval at 9 is refused because it lies past the end at 8, whereas the one at 8
    // was accepted above. The check on `visited` matters for {6, 9}: samples 6 and 7 exist, but
    // the refusal must come before any block is handed out.
    for (const SampleInterval refused :
         {SampleInterval{-1, 2}, SampleInterval{6, 9}, SampleInterval{5, 4}, SampleInterval{9, 9}}) {
        bool visited = false;
        EXPECT_EQ(ErrorOf([&] { reader.VisitSamples(refused, [&](std::span<const int16_t>) { visited = true; }); }),
                  kOutOfRange)
            << refused.mBegin << ".." << refused.mEnd;
        EXPECT_FALSE(visited);
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Time conversions

TEST(CollectionReaderTest, TimesComeFromTheSnapshotsConfigurationAndNeedARate) {
    const auto analog = AnalogCollection({1, 2, 3, 4}, {2, 2});
    const auto digital = DigitalCollection({Low, High, High, Low}, {1, 3});
    const auto analogReader = analog.GetReader();
    const auto digitalReader = digital.GetReader();
    EXPECT_EQ(analogReader.GetTimeInterval(), (TimeRange{TimeOfSample(0), TimeOfSample(4)}));
    EXPECT_EQ(digitalReader.GetTimeInterval(), (TimeRange{TimeOfSample(0), TimeOfSample(4)}));
    EXPECT_EQ(digitalReader.IteratorAt(3).GetTime(), TimeOfSample(3));
    EXPECT_EQ(digitalReader.End().GetTime(), TimeOfSample(4));

    // Data that arrived before any sampling configuration: no time can be given.
    const auto unconfiguredAnalog = AnalogCollection({1, 2, 3, 4}, {4}, std::nullopt);
    const auto unconfiguredDigital = DigitalCollection({Low, High}, {2}, nullptr, std::nullopt);
    const auto a = unconfiguredAnalog.GetReader();
    const auto d = unconfiguredDigital.GetReader();
    // GetValueSet by sample numbers is among these although it converts no argument, since its
    // result carries the time of the first sample and the rate.
    const std::function<void()> refused[] = {
        [&] { a.GetTimeInterval(); },
        [&] { a.GetMinMaxColumns(GraphTime(), 1, 1.0); },
        [&] {
            a.GetValueSet(TimeRange{GraphTime(), GraphTime(1.0)}, 0);
        },
        [&] {
            a.GetValueSet(SampleInterval{0, 2});
        },
        [&] { d.GetTimeInterval(); },
        [&] { d.Begin().GetTime(); },
    };
    for (const auto& request : refused) {
        EXPECT_EQ(ErrorOf(request), kNoRate);
    }
    // Everything else works without a rate.
    EXPECT_EQ(a.GetMinMax({0, 4}), MinMax(1, 4));
    EXPECT_EQ(*d.IteratorAt(1), High);
}

// ---------------------------------------------------------------------------------------------------------------------
// Digital searches

struct DigitalSearchCase {
    const char* name;
    // The forward test reads `from`, `limit` and `expected` as sample positions. The backward test
    // reads them as bases of reverse iterators, where base 5 stands for sample 4.
    int64_t from;
    int64_t limit;
    DigitalEdge type;
    int64_t expected;
};

TEST(DigitalReaderTest, FindNextEdgeExamplesAcrossSplits) {
    const std::vector<BitState> levels = {Low, Low, High, High, Low, High};
    // The limit is exclusive. With a limit of 2 the change at 2 is not found and the result is the
    // limit, also 2; with a limit of 3 it is found at the same place. The returned position alone
    // cannot tell the two apart unless it is compared with the limit.
    const DigitalSearchCase cases[] = {
        {"rising from the start", 0, 6, DigitalEdge::LowToHigh, 2},
        {"rising leaves a high start first", 2, 6, DigitalEdge::LowToHigh, 5},
        {"falling from the start", 0, 6, DigitalEdge::HighToLow, 4},
        {"either from a high start", 2, 6, DigitalEdge::Either, 4},
        {"either from the last sample", 5, 6, DigitalEdge::Either, 6},
        {"a transition at the limit is not found", 0, 2, DigitalEdge::Either, 2},
        {"a transition before the limit is found", 0, 3, DigitalEdge::Either, 2},
        {"from at the limit", 3, 3, DigitalEdge::Either, 3},
        {"limit before from", 4, 1, DigitalEdge::Either, 1},
        {"none left", 5, 6, DigitalEdge::LowToHigh, 6},
    };
    const std::vector<std::vector<size_t>> layouts = {{6}, {2, 4}, {1, 1, 1, 1, 1, 1}, {0, 2, 0, 3, 1, 0}};
    for (const auto& sizes : layouts) {
        const auto collection = DigitalCollection(levels, sizes);
        const auto reader = collection.GetReader();
        for (const auto& c : cases) {
            const auto from = reader.IteratorAt(c.from);
            const auto result = DigitalReader::FindNextEdge(from, reader.IteratorAt(c.limit), c.type);
            EXPECT_EQ(result.GetSampleNumber(), c.expected) << c.name << ", " << LayoutName(sizes);
            EXPECT_EQ(from.GetSampleNumber(), c.from);
            if (result.GetSampleNumber() < 6) {
                EXPECT_EQ(*result, levels[c.expected]) << c.name << ", " << LayoutName(sizes);
            }
            // The same search in place: true exactly when it found a transition before the limit.
            auto moved = reader.IteratorAt(c.from);
            const bool found = moved.FindNextEdge(reader.IteratorAt(c.limit), c.type);
            EXPECT_EQ(moved.GetSampleNumber(), c.expected) << c.name << " in place, " << LayoutName(sizes);
            // When nothing is found the iterator still moves to the limit, even backwards: from 4
            // with limit 1 it ends at 1 and the call returns false.
            EXPECT_EQ(found, c.from < c.limit && c.expected < c.limit) << c.name << " in place, " << LayoutName(sizes);
        }
    }
}

TEST(DigitalReaderTest, FindPreviousEdgeExamplesAcrossSplits) {
    // Samples L L H H L; cases give the bases of from, limit and the result.
    const std::vector<BitState> levels = {Low, Low, High, High, Low};
    const DigitalSearchCase cases[] = {
        {"either from the end", 5, 0, DigitalEdge::Either, 4},
        {"rising kind from the end", 5, 0, DigitalEdge::LowToHigh, 4},
        {"falling kind from the end", 5, 0, DigitalEdge::HighToLow, 2},
        {"a transition from the limit's base sample is found", 3, 1, DigitalEdge::Either, 2},
        {"the latest transition is found", 5, 2, DigitalEdge::Either, 4},
        {"none after the limit", 4, 2, DigitalEdge::Either, 2},
        {"none of the kind", 3, 0, DigitalEdge::LowToHigh, 0},
        {"from at the limit", 3, 3, DigitalEdge::Either, 3},
        {"limit after from", 2, 4, DigitalEdge::Either, 4},
    };
    const std::vector<std::vector<size_t>> layouts = {{5}, {2, 3}, {1, 1, 1, 1, 1}, {0, 3, 0, 0, 2}, {4, 1, 0}};
    for (const auto& sizes : layouts) {
        const auto collection = DigitalCollection(levels, sizes);
        const auto reader = collection.GetReader();
        for (const auto& c : cases) {
            const DigitalReader::ReverseIterator from(reader.IteratorAt(c.from));
            const DigitalReader::ReverseIterator limit(reader.IteratorAt(c.limit));
            const auto result = DigitalReader::FindPreviousEdge(from, limit, c.type);
            EXPECT_EQ(result.base().GetSampleNumber(), c.expected) << c.name << ", " << LayoutName(sizes);
            if (result != limit) {
                // A found position reads the sample before its base, and base()[0] reads the one
                // after the change, so the two must differ: for base 4 they are the High at 3 and
                // the Low at 4.
                EXPECT_NE(*result, result.base()[0]) << c.name << ", " << LayoutName(sizes);
            }
        }
        // From the reverse end with another limit there is no sample to start from.
        const DigitalReader::ReverseIterator rend(reader.Begin());
        const DigitalReader::ReverseIterator rbegin(reader.End());
        // Base 0 has no sample in front of it to compare with, so the search is refused; with the
        // limit at the same place there is nothing to search and the limit comes back.
        EXPECT_EQ(ErrorOf([&] { DigitalReader::FindPreviousEdge(rend, rbegin, DigitalEdge::Either); }), kOutOfRange);
        EXPECT_TRUE(DigitalReader::FindPreviousEdge(rend, rend, DigitalEdge::Either) == rend);
    }
}

TEST(DigitalReaderTest, ReverseIteratorsReadBackwards) {
    const std::vector<BitState> levels = {Low, High, High, Low, High};
    const auto collection = DigitalCollection(levels, {2, 0, 3});
    const auto reader = collection.GetReader();
    std::vector<BitState> backward;
    for (DigitalReader::ReverseIterator it(reader.End()), rend(reader.Begin()); it != rend; ++it) {
        backward.push_back(*it);
    }
    EXPECT_EQ(backward, std::vector<BitState>(levels.rbegin(), levels.rend()));
    const DigitalReader::ReverseIterator last(reader.End());
    // Base 5 reads sample 4, and one further back is sample 3, which is Low.
    EXPECT_EQ(last[1], Low);
    EXPECT_EQ((DigitalReader::ReverseIterator(reader.Begin()) - last), 5);
    EXPECT_TRUE(last < DigitalReader::ReverseIterator(reader.Begin()));
}

TEST(DigitalReaderTest, VisitRunsGivesTheStretchesOfOneLevelInOrder) {
    const auto collection = DigitalCollection({Low, High, High, Low, Low, Low, High}, {2, 0, 4, 1});
    const auto reader = collection.GetReader();
    using Runs = std::vector<std::pair<int64_t, BitState>>;
    const auto visit = [&](SampleInterval interval) {
        Runs runs;
        // Each run arrives as its end, exclusive and counted from the start of the collection
        // rather than of the interval: visiting {4, 5} gives an end of 5. The start is the end of
        // the run before, or the beginning of the interval.
        reader.VisitRuns(interval, [&](int64_t end, BitState level) { runs.emplace_back(end, level); });
        return runs;
    };
    // A stretch across a chunk boundary comes in two parts.
    EXPECT_EQ(visit({0, 7}), (Runs{{1, Low}, {2, High}, {3, High}, {6, Low}, {7, High}}));
    EXPECT_EQ(visit({4, 5}), (Runs{{5, Low}}));
    EXPECT_EQ(visit({3, 7}), (Runs{{6, Low}, {7, High}}));
    EXPECT_EQ(visit({5, 5}), Runs{});
    for (const SampleInterval refused : {SampleInterval{-1, 2}, SampleInterval{6, 8}, SampleInterval{5, 4}}) {
        EXPECT_EQ(ErrorOf([&] { reader.VisitRuns(refused, [](int64_t, BitState) {}); }), kOutOfRange);
    }

    // Random levels and splits: the runs give back exactly the levels of the interval.
    std::mt19937_64 random(22);
    for (int round = 0; round < 40; ++round) {
        const auto levels = RandomLevels(random, 1 + random() % 3000);
        const auto sizes = RandomSplit(random, levels.size(), round % 2 == 0 ? 20 : 600);
        const auto randomCollection = DigitalCollection(levels, sizes, &random);
        const auto randomReader = randomCollection.GetReader();
        const auto first = static_cast<int64_t>(random() % levels.size());
        // The end lies anywhere from `first` to the number of levels, so empty intervals are
        // covered as well.
        const auto end = first + static_cast<int64_t>(random() % (levels.size() - static_cast<size_t>(first) + 1));
        std::vector<BitState> rebuilt;
        int64_t at = first;
        randomReader.VisitRuns({first, end}, [&](int64_t runEnd, BitState level) {
            // Ends must grow strictly. An empty or backward run would break the length computed in
            // the next line, which is converted to an unsigned size.
            EXPECT_GT(runEnd, at);
            rebuilt.insert(rebuilt.end(), static_cast<size_t>(runEnd - at), level);
            at = runEnd;
        });
        EXPECT_EQ(rebuilt, std::vector<BitState>(levels.begin() + first, levels.begin() + end))
            << "round " << round << " " << LayoutName(sizes);
    }
}

TEST(DigitalReaderTest, SearchesMatchPlainLevelsWhateverTheChunkSplit) {
    std::mt19937_64 random(21);
    const DigitalEdge types[] = {DigitalEdge::LowToHigh, DigitalEdge::HighToLow, DigitalEdge::Either};
    for (int round = 0; round < 16; ++round) {
        const auto levels = RandomLevels(random, 100 + random() % 4000);
        const auto count = static_cast<int64_t>(levels.size());
        const auto sizes = RandomSplit(random, levels.size(), round % 2 == 0 ? 20 : 600);
        const auto collection = DigitalCollection(levels, sizes, &random);
        const auto reader = collection.GetReader();
        const std::string layout = "round " + std::to_string(round) + " " + LayoutName(sizes);

        std::vector<BitState> walked;
        for (auto it = reader.Begin(); it != reader.End(); ++it) {
            walked.push_back(*it);
        }
        // Stops the test if the levels do not even decode properly, as the searches below would
        // then fail without telling anything new.
        ASSERT_EQ(walked, levels) << layout;

        for (int query = 0; query < 200; ++query) {
            const auto type = types[random() % 3];
            // Includes the end position itself, which is a valid place to start a forward search.
            int64_t from = static_cast<int64_t>(random() % (levels.size() + 1));
            int64_t limit = random() % 4 == 0 ? count : static_cast<int64_t>(random() % (levels.size() + 1));
            // Built before the swap below, so a message ending in "backwards" can name the two
            // positions in the opposite order from how the backward search used them.
            const std::string name = layout + " from " + std::to_string(from) + " limit " + std::to_string(limit) +
                                     " type " + std::to_string(static_cast<int>(type));
            const auto next = DigitalReader::FindNextEdge(reader.IteratorAt(from), reader.IteratorAt(limit), type);
            EXPECT_EQ(next.GetSampleNumber(), NaiveNextEdge(levels, from, limit, type)) << name;
            if (next.GetSampleNumber() < count) {
                EXPECT_EQ(*next, levels[next.GetSampleNumber()]) << name;
            }

            // Backwards the limit lies at or before from, and from is not the reverse end.
            if (limit > from) {
                std::swap(limit, from);
            }
            if (from == 0) {
                continue;
            }
            const auto previous =
                DigitalReader::FindPreviousEdge(DigitalReader::ReverseIterator(reader.IteratorAt(from)),
                                                DigitalReader::ReverseIterator(reader.IteratorAt(limit)), type);
            const int64_t base = previous.base().GetSampleNumber();
            // The backward search is compared by base, in forward sample numbers, which is how the
            // reference defines its result.
            EXPECT_EQ(base, NaivePreviousEdge(levels, from, limit, type)) << name << " backwards";
            if (base > 0) {
                EXPECT_EQ(*previous, levels[base - 1]) << name << " backwards";
            }
        }
    }
}

// Levels whose encoding holds every kind of element: runs with one-, two- and three-byte headers, and (through
// DigitalChunk with a random source) packed elements.
std::vector<BitState> LevelsOfEveryRunLength(std::mt19937_64& random, size_t count) {
    std::vector<BitState> levels;
    auto level = static_cast<BitState>(random() & 1);
    while (levels.size() < count) {
        const auto choice = random() % 20;
        // Twelve draws in twenty give 1 to 8 samples, six give 65 to 8064 and two give 8193 to
        // 17192. Chunk boundaries can still cut these into shorter runs when the levels are
        // encoded.
        const size_t length = choice < 12   ? 1 + random() % 8
                              : choice < 18 ? 65 + random() % 8000
                                            : 8193 + random() % 9000;
        levels.insert(levels.end(), std::min(length, count - levels.size()), level);
        level = static_cast<BitState>(level ^ 1U);
    }
    return levels;
}

// Every transition s with from < s < limit, in order.
std::vector<int64_t> NaiveEdges(const std::vector<BitState>& levels, int64_t from, int64_t limit) {
    std::vector<int64_t> edges;
    for (int64_t s = from + 1; s < limit; ++s) {
        if (levels[s] != levels[s - 1]) {
            edges.push_back(s);
        }
    }
    return edges;
}

TEST(DigitalReaderTest, InPlaceSearchesAndEdgeBatchesMatchPlainLevelsWhateverTheChunkSplit) {
    std::mt19937_64 random(23);
    const DigitalEdge types[] = {DigitalEdge::LowToHigh, DigitalEdge::HighToLow, DigitalEdge::Either};
    for (int round = 0; round < 12; ++round) {
        const auto levels = LevelsOfEveryRunLength(random, 20000 + random() % 40000);
        const auto count = static_cast<int64_t>(levels.size());
        const auto sizes = RandomSplit(random, levels.size(), round % 2 == 0 ? 300 : 30000);
        const auto collection = DigitalCollection(levels, sizes, &random);
        const auto reader = collection.GetReader();
        const std::string layout = "round " + std::to_string(round) + " " + LayoutName(sizes);

        // A whole walk with in-place searches to the end, edge kind by edge kind.
        for (const auto type : types) {
            std::vector<int64_t> walked;
            auto it = reader.Begin();
            // A successful search leaves the iterator on the transition, and the next one starts
            // behind it, so the loop moves on each time. The failing call moves it to the end,
            // which is checked after the loop.
            while (it.FindNextEdge(reader.End(), type)) {
                walked.push_back(it.GetSampleNumber());
                ASSERT_EQ(*it, levels[it.GetSampleNumber()]) << layout;
            }
            EXPECT_TRUE(it == reader.End()) << layout;
            std::vector<int64_t> expected;
            for (const int64_t s : NaiveEdges(levels, 0, count)) {
                if (IsWanted(levels[s], type)) {
                    expected.push_back(s);
                }
            }
            EXPECT_EQ(walked, expected) << layout << " type " << static_cast<int>(type);
        }

        // Batches of every size from random starts to random limits: together they give every transition in
        // between, and the iterator stays usable wherever a batch leaves it.
        for (int query = 0; query < 40; ++query) {
            const auto from = static_cast<int64_t>(random() % static_cast<uint64_t>(count + 1));
            // The limit lies between `from` and the end, both included, so empty searches are part
            // of the test.
            const int64_t limit = random() % 3 == 0
                                      ? count
                                      : from + static_cast<int64_t>(random() % static_cast<uint64_t>(count - from + 1));
            const std::string name = layout + " from " + std::to_string(from) + " limit " + std::to_string(limit);
            std::vector<int64_t> found;
            std::vector<int64_t> batch(1 + random() % 70);
            auto it = reader.IteratorAt(from);
            for (;;) {
                // A full batch leaves the iterator on its last transition, so the next call
                // continues after it. A batch that is not full means the limit was reached and the
                // iterator stands there. If the transitions exactly fill the last batch, one more
                // call returns 0 and ends the loop.
                const uint32_t n = it.FindNextEdges(reader.IteratorAt(limit), batch);
                found.insert(found.end(), batch.begin(), batch.begin() + n);
                if (n < batch.size()) {
                    break;
                }
                ASSERT_EQ(it.GetSampleNumber(), found.back()) << name;
            }
            EXPECT_EQ(found, NaiveEdges(levels, from, limit)) << name;
            EXPECT_EQ(it.GetSampleNumber(), limit) << name;
            if (limit < count) {
                EXPECT_EQ(*it, levels[limit]) << name;
                // Stepping on from the limit shows that the batch search left the iterator's place
                // within the encoded runs correct, not just its sample number.
                ++it;
                if (limit + 1 < count) {
                    EXPECT_EQ(*it, levels[limit + 1]) << name;
                }
            }
        }
    }
}

TEST(DigitalReaderTest, ReaderIsCurrentUntilAChunkIsAppendedOrHidden) {
    std::vector<BitState> levels(30, Low);
    DigitalDataCollection collection = DigitalCollection(levels, {10, 10, 10});
    const auto first = collection.GetReader();
    EXPECT_TRUE(first.IsCurrent());
    // A discard that hides nothing changes nothing a reader shows.
    collection.DiscardDataOlderThan(5);
    // No whole chunk lies before sample 5, so nothing is hidden. The discard before 12 hides the
    // first chunk, samples 0 to 9, and a reader taken earlier then shows more than a new one
    // would.
    EXPECT_TRUE(first.IsCurrent());
    collection.DiscardDataOlderThan(12);
    EXPECT_FALSE(first.IsCurrent());

    const auto second = collection.GetReader();
    EXPECT_TRUE(second.IsCurrent());
    collection.AddData(DigitalChunk(levels.data(), 4, nullptr));
    EXPECT_FALSE(second.IsCurrent());
    // A moved handle keeps answering for its snapshot.
    auto third = collection.GetReader();
    const DigitalReader moved = std::move(third);
    EXPECT_TRUE(moved.IsCurrent());
}

// ---------------------------------------------------------------------------------------------------------------------
// A reader outliving its collection

TEST(CollectionReaderTest, ReaderOfADestroyedCollectionFailsWithoutTouchingFreedMemory) {
    std::vector<int16_t> values(40);
    std::iota(values.begin(), values.end(), 0);
    std::optional<AnalogDataCollection> analog = AnalogCollection(values, {20, 0, 20});
    std::vector<BitState> levels(40, Low);
    // The only change lies in the last chunk, so a search starting in the first one has to leave
    // it.
    levels[25] = High;
    std::optional<DigitalDataCollection> digital = DigitalCollection(levels, {20, 0, 20});
    auto analogReader = analog->GetReader();
    auto digitalReader = digital->GetReader();
    // Taken while the collection still exists and standing in the first chunk, samples 0 to 19,
    // one step before its last sample.
    auto analogIt = analogReader.IteratorAt(18);
    auto digitalIt = digitalReader.IteratorAt(18);
    analog.reset();
    digital.reset();

    // These calls have to look up a chunk: 18 + 10 is sample 28 in another chunk, and the first
    // value above 30 is sample 31. The readers must report the destroyed collection even for
    // chunks they had shown before.
    const std::function<void()> lookups[] = {
        [&] { analogReader.Begin(); },
        [&] { analogReader.IteratorAt(5); },
        [&] { analogReader.GetChunk(0); },
        [&] {
            analogReader.GetMinMax({0, 40});
        },
        [&] { analogReader.GetMinMaxColumns(TimeOfSample(0), 4, 0.01); },
        [&] {
            analogReader.GetValueSet(SampleInterval{0, 3});
        },
        [&] { analogIt[10]; },
        [&] { analogIt.FindNextAbove(30); },
        [&] { AnalogReader::FindNextEdge(analogIt, 30, AnalogEdge::BelowToAbove, 0); },
        [&] { digitalReader.Begin(); },
        [&] { digitalReader.GetChunk(2); },
        [&] { digitalIt[10]; },
        [&] { DigitalReader::FindNextEdge(digitalIt, digitalReader.End(), DigitalEdge::Either); },
    };
    for (const auto& lookup : lookups) {
        EXPECT_EQ(ErrorOf(lookup), kDestroyed);
    }
    // Inside the current chunk nothing needs a lookup; stepping out of it does.
    EXPECT_EQ(*++analogIt, 19);
    // Sample 20 lies in another chunk, so the step needs a lookup and fails, leaving the iterator
    // on 19.
    EXPECT_EQ(ErrorOf([&] { ++analogIt; }), kDestroyed);
    EXPECT_EQ(analogIt.GetSampleNumber(), 19);
    EXPECT_EQ(*++digitalIt, Low);
    EXPECT_EQ(ErrorOf([&] { ++digitalIt; }), kDestroyed);
    // What needs no chunk still answers.
    EXPECT_EQ(analogReader.GetSampleInterval(), (SampleInterval{0, 40}));
    EXPECT_EQ(digitalReader.End().GetSampleNumber(), 40);
}

// Index 65536 starts the second leaf of the chunk table.
TEST(AnalogReaderTest, StepsAcrossTheChunkTablesPageBoundary) {
    AnalogDataCollection collection({});
    // One chunk object is appended 65537 times by sharing its pointer, so the test fills more than
    // a page of the table without as many sample buffers.
    const auto chunk = AnalogChunk({7});
    for (int i = 0; i < 65537; ++i) {
        collection.AddData(std::shared_ptr<const AnalogData>(chunk));
    }
    // With one sample in each earlier chunk, sample number and chunk index agree up to 65536. This
    // chunk has index 65537 and holds the 9 at sample 65537 and the -9 at 65538.
    collection.AddData(AnalogChunk({9, -9}));
    const auto reader = collection.GetReader();
    // The first step goes from index 65535 to 65536 and crosses the page boundary; the second
    // reaches the 9. Stepping back crosses it the other way.
    auto it = reader.IteratorAt(65535);
    ++it;
    ++it;
    EXPECT_EQ(it.GetSampleNumber(), 65537);
    EXPECT_EQ(*it, 9);
    --it;
    --it;
    EXPECT_EQ(*it, 7);
    EXPECT_EQ(reader.IteratorAt(65530).FindNextAbove(7).GetSampleNumber(), 65537);
    EXPECT_EQ(reader.GetMinMax({0, 65539}), MinMax(-9, 9));
    EXPECT_EQ(reader.GetChunk(65536).mFirstSample, 65536);
}

// ---------------------------------------------------------------------------------------------------------------------
// Extremes over whole chunks: the reader answers from the collection's min/max tree, which must give exactly what
// merging every covered chunk's own pyramid query gives.

// The chunks as the test appended them, discarded ones included, with their sample numbers.
struct MirroredChunk {
    std::shared_ptr<const AnalogData> mChunk;
    // Sample numbers within the collection, half-open; an empty chunk has both equal.
    int64_t mFirst;
    int64_t mEnd;
};

// Keeps a collection and a list of what was put into it side by side. Chunks must go in through
// Append, or the sample numbers in the list no longer match. Discards made through Collection()
// leave the list untouched, so it still holds the hidden chunks, which the walks do not reach as
// long as queries stay within a reader's interval.
class MirroredCollection {
public:
    MirroredCollection() { mCollection.SetSamplingConfiguration(kConfiguration); }

    void Append(std::shared_ptr<const AnalogData> chunk) {
        // Read before the pointer is moved into the collection. The list takes a copy of the
        // pointer, so the chunk lives on after the collection lets it go.
        const auto count = static_cast<int64_t>(chunk->GetSampleCount());
        mChunks.push_back({chunk, mEnd, mEnd + count});
        mEnd += count;
        mCollection.AddData(std::move(chunk));
    }

    AnalogDataCollection& Collection() { return mCollection; }
    const std::vector<MirroredChunk>& Chunks() const { return mChunks; }

private:
    AnalogDataCollection mCollection{{}};
    std::vector<MirroredChunk> mChunks;
    int64_t mEnd = 0;
};

// The per-chunk walk: every chunk holding samples of [first, end) queried on its own and merged.
MinMax PerChunkWalk(const std::vector<MirroredChunk>& chunks, int64_t first, int64_t end) {
    // Finds the first chunk whose end lies beyond `first`. The ends do not decrease, so a binary
    // search works, and chunks ending at `first` are passed over, empty ones included: with ends
    // 3, 3, 5 and first = 3 it starts at the third.
    auto chunk = std::upper_bound(chunks.begin(), chunks.end(), first,
                                  [](int64_t sample, const MirroredChunk& entry) { return sample < entry.mEnd; });
    MinMax result;
    for (; chunk != chunks.end() && chunk->mFirst < end; ++chunk) {
        // Converts the overlap to positions within the chunk: for a chunk over [20, 30) and a
        // query [25, 40) that is {5, 10}. An empty chunk inside the range is asked for {0, 0} and
        // counts on adding nothing to the result.
        result.Merge(chunk->mChunk->GetMinMax(
            {std::max(first, chunk->mFirst) - chunk->mFirst, std::min(end, chunk->mEnd) - chunk->mFirst}));
    }
    return result;
}

// Column edges as the reader rounds them, each column by the per-chunk walk.
std::vector<MinMax> PerChunkWalkColumns(const std::vector<MirroredChunk>& chunks,
                                        GraphTime start,
                                        uint64_t columnCount,
                                        double secondsPerColumn) {
    std::vector<MinMax> columns(columnCount);
    int64_t begin = kConfiguration.TimeToSample(start);
    for (uint64_t i = 0; i < columnCount; ++i) {
        // Each edge is computed from the start, and the max keeps it from falling behind the edge
        // before. The column number passes through int32_t, so the count must stay within that
        // range.
        const int64_t end = std::max(
            begin,
            kConfiguration.TimeToSample(start + static_cast<double>(static_cast<int32_t>(i + 1)) * secondsPerColumn));
        if (begin < end) {
            // Columns without samples keep the default MinMax.
            columns[i] = PerChunkWalk(chunks, begin, end);
        }
        begin = end;
    }
    return columns;
}

// Random column requests and intervals over a reader's samples, each checked against the per-chunk walk: columns from
// under a sample wide to a third of the samples, starting anywhere, so that edges fall mid-chunk and columns cover
// from none to thousands of whole chunks. Stops at the first mismatch.
void ExpectQueriesMatchThePerChunkWalk(const AnalogReader& reader,
                                       const std::vector<MirroredChunk>& chunks,
                                       std::mt19937_64& random,
                                       int queries,
                                       const std::string& name) {
    // The list must contain the chunks the reader shows under the same sample numbers; extra
    // chunks outside the reader's interval do no harm.
    const auto [first, end] = reader.GetSampleInterval();
    const int64_t count = end - first;
    // With fewer than two samples the start below would be drawn modulo 0.
    if (count < 2) {
        return;
    }
    for (int query = 0; query < queries; ++query) {
        const int64_t startSample = first + static_cast<int64_t>(random() % static_cast<uint64_t>(count - 1));
        const double widest = std::max(1.0, static_cast<double>(count) / 3.0);
        // One query in three uses narrow columns of 0.3 to 4.29 samples; the others go from 1
        // sample up to a third of the data.
        const double samplesPerColumn =
            query % 3 == 0 ? 0.3 + static_cast<double>(random() % 400) / 100.0
                           : 1.0 + static_cast<double>(random() % 1000000) / 1000000.0 * (widest - 1.0);
        // The factor 0.999 keeps the last edge away from the end, where rounding could push it
        // past the data and have the request refused. The cap of 2000 bounds the time spent in the
        // slow walk.
        const auto columns = std::min<uint64_t>(
            2000, static_cast<uint64_t>(static_cast<double>(end - startSample) / samplesPerColumn * 0.999));
        const auto start = TimeOfSample(static_cast<double>(startSample));
        const double secondsPerColumn = samplesPerColumn / 1000.0;
        // ASSERT returns from this function alone, so a caller that loops has to ask for the
        // failure itself if it wants to stop.
        ASSERT_EQ(reader.GetMinMaxColumns(start, columns, secondsPerColumn),
                  PerChunkWalkColumns(chunks, start, columns, secondsPerColumn))
            << name << ": columns of " << samplesPerColumn << " samples from " << startSample;

        int64_t low = first + static_cast<int64_t>(random() % static_cast<uint64_t>(count));
        int64_t high = first + static_cast<int64_t>(random() % static_cast<uint64_t>(count)) + 1;
        if (low >= high) {
            std::swap(low, high);
            ++high;
        }
        ASSERT_EQ(reader.GetMinMax({low, high}), PerChunkWalk(chunks, low, high))
            << name << ": [" << low << ", " << high << ")";
    }
}

// `count` chunks of random walks, each about its own level so that neighbouring chunks' extremes differ, their sizes
// drawn from [smallest, largest], a tenth of them without samples.
std::vector<std::shared_ptr<const AnalogData>> RandomChunks(std::mt19937_64& random,
                                                            size_t count,
                                                            size_t smallest,
                                                            size_t largest) {
    std::vector<std::shared_ptr<const AnalogData>> chunks;
    for (size_t i = 0; i < count; ++i) {
        // Requires smallest <= largest; for 1 and 3 the sizes are 1, 2 or 3, apart from the tenth
        // that are empty.
        const size_t size = random() % 10 == 0 ? 0 : smallest + random() % (largest - smallest + 1);
        auto values = RandomValues(random, size);
        const auto level = static_cast<int>(random() % 20001) - 10000;
        for (auto& value : values) {
            // The walk stays within 300 and the level within 10000, so the sum fits an int16_t.
            value = static_cast<int16_t>(value + level);
        }
        chunks.push_back(AnalogChunk(std::move(values)));
    }
    return chunks;
}

// `count` chunks drawn from a pool of `poolSize` shared chunks of 1 to `largest` samples near 0, with about one in
// `markerEvery` instead a chunk of one sample far from 0 and from every other: the extremes of a run of many chunks
// then depend on exactly which of those it holds.
std::vector<std::shared_ptr<const AnalogData>> MarkedChunks(std::mt19937_64& random,
                                                            size_t count,
                                                            size_t largest,
                                                            uint64_t markerEvery) {
    std::vector<std::shared_ptr<const AnalogData>> pool;
    for (int i = 0; i < 64; ++i) {
        pool.push_back(AnalogChunk(RandomValues(random, 1 + random() % largest)));
    }
    std::vector<std::shared_ptr<const AnalogData>> chunks;
    for (size_t i = 0; i < count; ++i) {
        if (random() % markerEvery == 0) {
            // Between 1000 and 30999, well outside the 300 that bounds the pool's values, so a
            // marker wrongly counted in or left out tends to change the extremes.
            const auto far = static_cast<int16_t>(1000 + random() % 30000);
            chunks.push_back(AnalogChunk({static_cast<int16_t>(random() % 2 == 0 ? far : -far)}));
        } else {
            // Repeats chunks from the pool by pointer, which keeps the memory for samples small
            // even for more than a hundred thousand chunks.
            chunks.push_back(pool[random() % pool.size()]);
        }
    }
    return chunks;
}

TEST(AnalogReaderTest, ExtremesOverWholeChunksMatchThePerChunkWalk) {
    const struct {
        const char* name;
        size_t chunks;
        size_t smallest;
        size_t largest;
        // Discards made before the reader is taken.
        int discards;
    } cases[] = {
        {"chunks of one to three samples across every level of the tree", 6000, 1, 3, 0},
        {"chunks around a pyramid group", 800, 14, 18, 0},
        {"chunks of any size", 400, 1, 300, 0},
        {"a few long chunks", 12, 2000, 5000, 0},
        {"after discards, the first chunk inside a tree node", 6000, 1, 3, 3},
        {"after discards of chunks of any size", 400, 1, 300, 4},
    };
    // Shared by all rows, so adding or changing a row also changes the data of the rows after it.
    std::mt19937_64 random(23);
    for (const auto& c : cases) {
        MirroredCollection mirror;
        for (auto& chunk : RandomChunks(random, c.chunks, c.smallest, c.largest)) {
            mirror.Append(std::move(chunk));
        }
        for (int i = 0; i < c.discards; ++i) {
            const auto [first, end] = mirror.Collection().GetReader().GetSampleInterval();
            // Picks a point in the first quarter of what is still shown, so that repeated discards
            // leave most of the data. At least four samples must remain, or the modulo would be by
            // 0.
            mirror.Collection().DiscardDataOlderThan(
                first + static_cast<int64_t>(random() % static_cast<uint64_t>((end - first) / 4)));
        }
        const auto reader = mirror.Collection().GetReader();
        if (c.discards > 0) {
            // Makes sure the discards really hid a chunk, as the row would otherwise repeat the
            // case without discards.
            ASSERT_GT(reader.GetSampleInterval().mBegin, 0) << c.name;
        }
        ExpectQueriesMatchThePerChunkWalk(reader, mirror.Chunks(), random, 60, c.name);
    }
}

TEST(AnalogReaderTest, ExtremesOverWholeChunksAcrossTheChunkTablesPages) {
    // Two full pages of the chunk table and some.
    std::mt19937_64 random(24);
    MirroredCollection mirror;
    for (auto& chunk : MarkedChunks(random, 2 * 65536 + 50, 4, 300)) {
        mirror.Append(std::move(chunk));
    }
    const auto reader = mirror.Collection().GetReader();
    const auto& chunks = mirror.Chunks();
    const auto end = reader.GetSampleInterval().mEnd;
    // Columns over the whole collection, and intervals from inside one page to inside the next or the one after.
    const auto start = TimeOfSample(0);
    // Seven columns of end / 7.5 samples cover 14/15 of the data, so the last edge cannot round to
    // past the end.
    EXPECT_EQ(reader.GetMinMaxColumns(start, 7, static_cast<double>(end) / 7.5 / 1000.0),
              PerChunkWalkColumns(chunks, start, 7, static_cast<double>(end) / 7.5 / 1000.0));
    // The pairs cover a few chunks around the first page boundary, a range from inside page one to
    // inside page three, exactly the second page, and the whole table.
    for (const auto& [firstChunk, endChunk] : {std::pair{65530, 65540}, std::pair{100, 65536 * 2 + 10},
                                               std::pair{65536, 65536 * 2}, std::pair{0, 65536 * 2 + 50}}) {
        // Starts in the middle of the first chunk, so that this one is covered partly and the
        // others whole; a chunk of one sample starts at that sample.
        const int64_t first = chunks[firstChunk].mFirst + (chunks[firstChunk].mEnd - chunks[firstChunk].mFirst) / 2;
        const int64_t last = chunks[endChunk - 1].mEnd;
        EXPECT_EQ(reader.GetMinMax({first, last}), PerChunkWalk(chunks, first, last))
            << "chunks " << firstChunk << " to " << endChunk;
    }
    ExpectQueriesMatchThePerChunkWalk(reader, chunks, random, 8, "two pages");
    // The first page freed: what stays is answered from the pages left.
    mirror.Collection().DiscardDataOlderThan(chunks[65536 + 3].mFirst);
    // The reader now begins at chunk 65539, three chunks into the second page, while the list
    // still holds the earlier chunks and keeps its sample numbers.
    const auto later = mirror.Collection().GetReader();
    ExpectQueriesMatchThePerChunkWalk(later, chunks, random, 4, "after the first page was discarded");
}

// ---------------------------------------------------------------------------------------------------------------------
// Concurrency

// Analog samples are their own sample numbers; digital ones change level every seventh sample.
constexpr int64_t kConcurrentSamples = 30000;

// Samples 0 to 6 have one level, 7 to 13 the other and so on, so transitions lie at the multiples
// of 7 and the readers can work out an expected result without a shared copy of the data.
BitState LevelOf(int64_t sample) {
    return static_cast<BitState>((sample / 7) & 1);
}

TEST(CollectionReaderConcurrencyTest, ReadersSeeTheirSnapshotsWhileChunksAreAppendedAndDiscarded) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "reader stress");
    // No sampling configuration is set, so the threads use only calls that work without a rate.
    AnalogDataCollection analog({});
    DigitalDataCollection digital({});
    std::atomic<bool> appending{true};
    // Counts the appender, the discarder and two readers. The number must match the threads that
    // wait on it, or none of them gets past the latch.
    std::latch started(4);

    std::thread appender([&] {
        std::mt19937_64 random(31);
        std::vector<BitState> levels(kConcurrentSamples);
        for (int64_t s = 0; s < kConcurrentSamples; ++s) {
            levels[s] = LevelOf(s);
        }
        started.arrive_and_wait();
        for (int64_t first = 0; first < kConcurrentSamples;) {
            // Between 0 and 39 samples, so empty chunks come up; they leave `first` in place and
            // the loop draws again.
            const int64_t size = std::min<int64_t>(static_cast<int64_t>(random() % 40), kConcurrentSamples - first);
            std::vector<int16_t> values(static_cast<size_t>(size));
            // Sample numbers stay below 30000 and therefore fit an int16_t, which lets a value be
            // compared directly with its position.
            std::iota(values.begin(), values.end(), static_cast<int16_t>(first));
            analog.AddData(AnalogChunk(std::move(values)));
            digital.AddData(DigitalChunk(levels.data() + first, static_cast<size_t>(size), nullptr));
            first += size;
        }
        appending = false;
    });
    std::thread discarder([&] {
        std::mt19937_64 random(32);
        started.arrive_and_wait();
        // Appends only move the ends on, so a sample a little past the first one stays inside.
        while (appending) {
            const auto analogSamples = analog.GetReader().GetSampleInterval();
            // Only this thread discards, so the first sample read here cannot move before the
            // discard, and a point less than 200 past it lies well inside more than 500 samples.
            if (analogSamples.mEnd - analogSamples.mBegin > 500) {
                analog.DiscardDataOlderThan(analogSamples.mBegin + static_cast<int64_t>(random() % 200));
            }
            const auto digitalSamples = digital.GetReader().GetSampleInterval();
            if (digitalSamples.mEnd - digitalSamples.mBegin > 500) {
                digital.DiscardDataOlderThan(digitalSamples.mBegin + static_cast<int64_t>(random() % 200));
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937_64 random(40 + static_cast<uint64_t>(r));
            std::optional<DigitalReader> keptDigital;
            started.arrive_and_wait();
            int rounds = 0;
            // The minimum of 50 rounds keeps the readers busy even if the appender finishes early.
            while (appending || rounds < 50) {
                ++rounds;
                const auto analogReader = analog.GetReader();
                const auto [first, end] = analogReader.GetSampleInterval();
                if (end - first > 2) {
                    const int64_t s = first + static_cast<int64_t>(random() % static_cast<uint64_t>(end - first - 1));
                    auto it = analogReader.IteratorAt(s);
                    for (int step = 0; step < 60 && it != analogReader.End(); ++step, ++it) {
                        ASSERT_EQ(*it, static_cast<int16_t>(it.GetSampleNumber()));
                    }
                    // The values rise by one per sample, so the extremes of [s, end) are s and end
                    // - 1.
                    ASSERT_EQ(analogReader.GetMinMax({s, end}),
                              MinMax(static_cast<int16_t>(s), static_cast<int16_t>(end - 1)));
                    const auto above = analogReader.IteratorAt(s).FindNextAbove(static_cast<int16_t>(s + 20));
                    // The first value above s + 20 is at s + 21, unless the snapshot ends sooner.
                    ASSERT_EQ(above.GetSampleNumber(), std::min(s + 21, end));
                }
                // The digital reader is kept while it shows what a new one would (asked while the appender and the
                // discarder change the collection).
                if (!keptDigital || !keptDigital->IsCurrent()) {
                    keptDigital.emplace(digital.GetReader());
                }
                const auto& digitalReader = *keptDigital;
                const auto [dFirst, dEnd] = digitalReader.GetSampleInterval();
                if (dEnd - dFirst > 2) {
                    const int64_t s =
                        dFirst + static_cast<int64_t>(random() % static_cast<uint64_t>(dEnd - dFirst - 1));
                    const auto next = DigitalReader::FindNextEdge(digitalReader.IteratorAt(s), digitalReader.End(),
                                                                  DigitalEdge::Either);
                    // The next multiple of 7 after s: for s = 10 that is 14, and for s = 7 also
                    // 14, as the start itself does not count. The end of the snapshot stands in
                    // when the transition lies beyond it.
                    ASSERT_EQ(next.GetSampleNumber(), std::min((s / 7 + 1) * 7, dEnd));
                    // A batch of the transitions that follow, found in place.
                    std::array<int64_t, 16> batch{};
                    auto walker = digitalReader.IteratorAt(s);
                    const uint32_t found = walker.FindNextEdges(digitalReader.End(), batch);
                    for (uint32_t i = 0; i < found; ++i) {
                        ASSERT_EQ(batch[i], (s / 7 + 1 + static_cast<int64_t>(i)) * 7);
                    }
                    // A batch that is not full has run into the end of the snapshot; a full one
                    // stops on its last transition.
                    ASSERT_EQ(walker.GetSampleNumber(), found < batch.size() ? dEnd : batch.back());
                    const auto previous = DigitalReader::FindPreviousEdge(
                        DigitalReader::ReverseIterator(digitalReader.IteratorAt(s + 1)),
                        DigitalReader::ReverseIterator(digitalReader.Begin()), DigitalEdge::Either);
                    // The reverse iterator with base s + 1 reads sample s, so the result is the
                    // start of the stretch holding s: for s = 10, sample 6 is the last of the
                    // other level and the base is 7. If the snapshot begins inside that stretch no
                    // change is found and the limit, its first sample, is returned.
                    ASSERT_EQ(previous.base().GetSampleNumber(), std::max(s / 7 * 7, dFirst));
                    ASSERT_EQ(*digitalReader.IteratorAt(s), LevelOf(s));
                }
            }
        });
    }
    appender.join();
    discarder.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(analog.GetReader().GetSampleInterval().mEnd, kConcurrentSamples);
}

TEST(CollectionReaderConcurrencyTest, ExtremesOverWholeChunksMatchThePerChunkWalkWhileAppendingAndDiscarding) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "whole-chunk extremes stress");
    std::mt19937_64 random(33);
    // Built before the threads start, so that the readers can walk them while the appender appends them.
    std::vector<MirroredChunk> chunks;
    // Runs along as the first sample number of the next chunk, and at the end is the total the
    // collection must reach.
    int64_t end = 0;
    for (auto& chunk : MarkedChunks(random, 3000, 30, 40)) {
        // Taken before the pointer is moved into the list.
        const auto count = static_cast<int64_t>(chunk->GetSampleCount());
        chunks.push_back({std::move(chunk), end, end + count});
        end += count;
    }
    AnalogDataCollection collection({});
    // Set before the threads start because the column queries need a rate.
    collection.SetSamplingConfiguration(kConfiguration);
    std::atomic<bool> appending{true};
    std::latch started(4);

    std::thread appender([&] {
        started.arrive_and_wait();
        for (const auto& chunk : chunks) {
            // Copies the pointer, so the list is only read while the reader threads walk it and
            // needs no lock.
            collection.AddData(std::shared_ptr<const AnalogData>(chunk.mChunk));
        }
        appending = false;
    });
    std::thread discarder([&] {
        std::mt19937_64 discards(34);
        started.arrive_and_wait();
        while (appending) {
            const auto [first, last] = collection.GetReader().GetSampleInterval();
            // The margin of 2000 samples against discards of less than 300 keeps the chosen point
            // inside the data, as appends can only move the end further away.
            if (last - first > 2000) {
                collection.DiscardDataOlderThan(first + static_cast<int64_t>(discards() % 300));
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937_64 queries(50 + static_cast<uint64_t>(r));
            started.arrive_and_wait();
            for (int rounds = 0; appending || rounds < 20; ++rounds) {
                const auto reader = collection.GetReader();
                ExpectQueriesMatchThePerChunkWalk(reader, chunks, queries, 3, "while appending");
                // A failed assertion inside the helper returns from the helper alone, so the loop
                // asks for it here and ends this thread instead of reporting further mismatches.
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        });
    }
    appender.join();
    discarder.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(collection.GetReader().GetSampleInterval().mEnd, end);
}

TEST(CollectionReaderConcurrencyTest, CollectionDestroyedWhileAReaderWorksOnAnotherThread) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "destroyed collection");
    for (int round = 0; round < 20; ++round) {
        auto collection = std::make_unique<AnalogDataCollection>(AnalogDataCollection::Configuration{});
        collection->SetSamplingConfiguration(kConfiguration);
        for (int i = 0; i < 50; ++i) {
            collection->AddData(AnalogChunk(std::vector<int16_t>(64, static_cast<int16_t>(i))));
        }
        // Held in an optional so that the worker can destroy it at a chosen moment.
        std::optional<AnalogReader> reader = collection->GetReader();
        // Lets the main thread wait until one full pass has succeeded, so that the collection is
        // destroyed while the worker is using the reader and not before it began.
        std::latch working(1);
        std::thread worker([&] {
            bool signalled = false;
            for (;;) {
                try {
                    auto it = reader->Begin();
                    // With 64 samples per chunk, 200 steps cross three chunk boundaries, and each
                    // crossing needs a lookup that may meet the destroyed collection.
                    for (int step = 0; step < 200; ++step) {
                        ++it;
                    }
                    reader->GetMinMax({0, 3200});
                    // 0.1 s is 100 samples, so 32 columns cover all 3200 samples.
                    reader->GetMinMaxColumns(TimeOfSample(0), 32, 0.1);
                } catch (const std::runtime_error& error) {
                    // The loop ends only through this error, and any other message fails the test.
                    EXPECT_STREQ(error.what(), kDestroyed);
                    break;
                }
                // The latch may be counted down just once, since going below zero is undefined.
                if (!signalled) {
                    working.count_down();
                    signalled = true;
                }
            }
            // The last hold on the chunk table goes on this thread.
            reader.reset();
        });
        working.wait();
        // Runs while the worker is still looping, at no particular point of its pass; the 20
        // rounds give different points a chance to be hit.
        collection.reset();
        worker.join();
    }
}

} // namespace
