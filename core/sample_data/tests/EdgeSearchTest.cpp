/*
 * Checks the edge searches and element steps of the sample iterators against results worked out on
 * plain lists of levels. RunsOf or an EncodingBuilder produces encoded bytes, Create wraps them in
 * a SampleSequence, and an iterator from it is moved and compared by position, level and sometimes
 * element. Hand-written tables pin down the meaning of each search kind and the element
 * boundaries. The last test runs random encodings against NaiveNextEdge and NaivePreviousEdge,
 * which serve as the definition of the searches, so a change of meaning has to be made there as
 * well.
 */
#include "sample_data/SampleSequence.h"
#include "sample_data/SampleSequenceIterator.h"
#include "sample_data/SampleSequenceIteratorPtr.h"

#include "DigitalTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace DigitalTest;
using Tervan::Digital::SampleSequence;
using Tervan::Digital::SampleSequencePtr;

// Search kinds passed to the iterators. The two directed kinds name the levels in the order the
// search meets them, so going backward kLowToHigh stops on a High sample that is followed by a Low
// one.
constexpr uint32_t kLowToHigh = 0;
constexpr uint32_t kHighToLow = 1;
constexpr uint32_t kEither = 2;

SampleSequencePtr Create(const Encoding& encoding) {
    return SampleSequence::Create(MakeByteArray(encoding.bytes), encoding.firstLevel, 1, 1);
}

// One run per sample level given, in order.
Encoding RunsOf(const std::vector<BitState>& levels) {
    // The first level decides all later ones, because the builder flips the level after each run;
    // `levels` must therefore not be empty.
    EncodingBuilder builder(levels.front());
    size_t start = 0;
    // The loop goes one past the last index to flush the final run, and the size test comes first
    // so that levels[i] is not read there. Low Low High High Low gives runs of 2, 2 and 1.
    for (size_t i = 1; i <= levels.size(); ++i) {
        if (i == levels.size() || levels[i] != levels[start]) {
            builder.Run(i - start);
            start = i;
        }
    }
    return builder.Get();
}

// The searches as defined on plain levels.
uint64_t NaiveNextEdge(const std::vector<BitState>& levels, uint64_t from, uint32_t kind) {
    // Starting at from + 1 means that an edge on the starting sample itself does not count. In
    // High High Low Low High, kLowToHigh from 0 gives 4, and from 4 it gives the size, 5, which
    // stands for the end.
    for (uint64_t t = from + 1; t < levels.size(); ++t) {
        const bool changed = levels[t] != levels[t - 1];
        if (kind == kEither ? levels[t] != levels[from] : (changed && levels[t] == (kind == kLowToHigh ? High : Low))) {
            return t;
        }
    }
    return levels.size();
}

// The sample the backward search stops on, or nothing when it ends at sample 0 without a find.
std::optional<uint64_t> NaivePreviousEdge(const std::vector<BitState>& levels, uint64_t from, uint32_t kind) {
    // The end position has no level of its own, so a search from there behaves as if it began on
    // the last sample.
    if (from == levels.size()) {
        --from;
    }
    // Visits from - 1 down to 0 without wrapping the unsigned index, and not at all when `from` is
    // 0. It also keeps q + 1 within the list.
    for (uint64_t q = from; q-- > 0;) {
        // kEither compares with the starting level, the directed kinds with the next sample. In
        // Low Low High High Low from 4, kLowToHigh stops at 3, the last High, and kHighToLow at 1,
        // the last Low before the High pair.
        if (kind == kEither ? levels[q] != levels[from]
                            : (levels[q] == (kind == kLowToHigh ? High : Low) && levels[q + 1] != levels[q])) {
            return q;
        }
    }
    return std::nullopt;
}

// `found` is the result expected from a backward search and `expected` the sample number
// afterwards. A backward miss ends at sample 0, a forward one at the sample count.
struct SearchCase {
    std::string name;
    std::vector<BitState> levels;
    uint64_t from;
    uint32_t kind;
    bool found;
    uint64_t expected;
};

TEST(EdgeSearchTest, BackwardSearchExamples) {
    const std::vector<BitState> llhhl = {Low, Low, High, High, Low};
    const std::vector<SearchCase> cases = {
        {"LowToHigh from 4", llhhl, 4, kLowToHigh, true, 3},
        {"LowToHigh from 3", llhhl, 3, kLowToHigh, false, 0},
        {"HighToLow from 4", llhhl, 4, kHighToLow, true, 1},
        {"Either from 3", llhhl, 3, kEither, true, 1},
        {"from sample 0", llhhl, 0, kHighToLow, false, 0},
        {"High Low Low, LowToHigh from 2", {High, Low, Low}, 2, kLowToHigh, true, 0},
        {"all Low, LowToHigh", {Low, Low, Low, Low}, 3, kLowToHigh, false, 0},
        {"all Low, HighToLow", {Low, Low, Low, Low}, 3, kHighToLow, false, 0},
        {"all Low, Either", {Low, Low, Low, Low}, 2, kEither, false, 0},
    };
    for (const auto& c : cases) {
        const auto sequence = Create(RunsOf(c.levels));
        auto it = sequence->IteratorAt(c.from);
        // The return value is needed to tell a miss from a find on sample 0, since both leave the
        // iterator there: kLowToHigh from 2 in High Low Low does find sample 0.
        EXPECT_EQ(it.FindPreviousEdge(c.kind), c.found) << c.name;
        EXPECT_EQ(it.GetSampleNumber(), c.expected) << c.name;
    }
}

TEST(EdgeSearchTest, ForwardSearchExamples) {
    const std::vector<BitState> hhllh = {High, High, Low, Low, High};
    const std::vector<SearchCase> cases = {
        {"LowToHigh from 0", hhllh, 0, kLowToHigh, true, 4},
        {"LowToHigh from 4", hhllh, 4, kLowToHigh, true, 5},
        {"HighToLow from 0", hhllh, 0, kHighToLow, true, 2},
        {"Either from 0", hhllh, 0, kEither, true, 2},
        {"Either from 2", hhllh, 2, kEither, true, 4},
        {"all Low, LowToHigh", {Low, Low, Low}, 0, kLowToHigh, true, 3},
        {"all Low, HighToLow", {Low, Low, Low}, 1, kHighToLow, true, 3},
    };
    for (const auto& c : cases) {
        const auto sequence = Create(RunsOf(c.levels));
        auto it = sequence->IteratorAt(c.from);
        it.FindNextEdge(c.kind);
        EXPECT_EQ(it.GetSampleNumber(), c.expected) << c.name;
        // Being at the end must agree with the position: a search without a find stops one past
        // the last sample, not on it.
        EXPECT_EQ(it.AtEnd(), c.expected == c.levels.size()) << c.name;
    }
}

TEST(EdgeSearchTest, ForwardSearchAtTheEndDoesNothing) {
    const auto sequence = Create(RunsOf({High, Low}));
    auto it = sequence->IteratorAt(1);
    // Steps off the last sample, number 1, to the end position, number 2.
    ++it;
    ASSERT_TRUE(it.AtEnd());
    for (uint32_t kind : {kLowToHigh, kHighToLow, kEither}) {
        it.FindNextEdge(kind);
        EXPECT_TRUE(it.AtEnd());
        EXPECT_EQ(it.GetSampleNumber(), 2u);
    }
}

TEST(EdgeSearchTest, EitherInsideAPackedElementStopsAtTheFirstDifferentBit) {
    // Packed samples H H H L L H H, then a run of Low.
    const auto encoding = EncodingBuilder(Low).Packed(0b1110011).Run(3).Get();
    // Samples 0 to 6 are packed and 7 to 9 are the run. The stops at 3 and 5 lie inside the packed
    // element, the one at 7 is its border with the run, and after that no level differs, so the
    // search ends at 10.
    const auto sequence = Create(encoding);
    auto it = sequence->IteratorAt(0);
    it.FindNextEdge(kEither);
    EXPECT_EQ(it.GetSampleNumber(), 3u);
    it.FindNextEdge(kEither);
    EXPECT_EQ(it.GetSampleNumber(), 5u);
    it.FindNextEdge(kEither);
    EXPECT_EQ(it.GetSampleNumber(), 7u);
    it.FindNextEdge(kEither);
    EXPECT_TRUE(it.AtEnd());
}

// A ByteArray over exactly these bytes, so that reading one byte beyond them is an AddressSanitizer error.
Tervan::Digital::ByteArray ExactBytes(const std::vector<uint8_t>& bytes) {
    // Unlike MakeByteArray, this leaves no spare byte behind the copy, which could hide a read
    // past the end.
    auto* copy = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    return Tervan::Digital::ByteArray(copy, bytes.size(), [](const uint8_t* data, uint64_t) { delete[] data; });
}

struct RunStepsCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t from;
    // Compared with starts that already have the offset added: with offset 100, a limit of 108
    // lets the start at sample 3 be written but not the one at sample 8.
    int64_t limit;
    uint32_t capacity;
    // The starts written (offset 100 added) and where the iterator stands afterwards.
    std::vector<int64_t> starts;
    // Can lie beyond the last start written, because a run at the limit is entered without being
    // reported.
    uint64_t sampleAfter;
};

// Covers NextRunChanges, which moves from run to run and writes where each new run starts. With
// runs of 3, 5 and 2 samples and offset 100 it writes 103 and 108 and stays at sample 8, in the
// last run. It stops before an element it does not take, so the caller can go on from there with
// an ordinary search.
TEST(EdgeSearchTest, RunStepsWriteRunStartsUntilAnElementTheyDoNotTake) {
    constexpr int64_t kNoLimit = INT64_MAX;
    // Runs of 3, 5 and 2 samples; a run of 200 has a two-byte header (0x41 0x47), one of 9000 a three-byte one.
    const std::vector<RunStepsCase> cases = {
        {"runs to the last", {0x02, 0x04, 0x01}, 0, kNoLimit, 8, {103, 108}, 8},
        {"from inside a run", {0x02, 0x04, 0x01}, 4, kNoLimit, 8, {108}, 8},
        {"as many as there is room for", {0x02, 0x04, 0x01}, 0, kNoLimit, 1, {103}, 3},
        {"a run at the limit is reached, not written", {0x02, 0x04, 0x01}, 0, 108, 8, {103}, 8},
        {"a two-byte header", {0x02, 0x41, 0x47, 0x00}, 0, kNoLimit, 8, {103, 303}, 203},
        {"not onto a three-byte header", {0x02, 0x40, 0xC6, 0x27, 0x00}, 0, kNoLimit, 8, {}, 0},
        {"not onto a packed element", {0x02, 0x04, 0x85}, 0, kNoLimit, 8, {103}, 3},
        {"not from a packed element", {0x85, 0x04}, 2, kNoLimit, 8, {}, 2},
        {"not onto a header cut short at the end", {0x02, 0x04, 0x41}, 0, kNoLimit, 8, {103}, 3},
        {"nothing after the last element", {0x02, 0x04}, 5, kNoLimit, 8, {}, 5},
    };
    for (const auto& c : cases) {
        const auto sequence = SampleSequence::Create(ExactBytes(c.bytes), Low, 1, 1);
        auto it = sequence->IteratorAt(c.from);
        const BitState before = it.GetState();
        // Cut to the returned count below, so one comparison checks both the number of starts and
        // their values.
        std::vector<int64_t> starts(c.capacity, -1);
        const uint32_t count = it.NextRunChanges(100, c.limit, starts.data(), c.capacity);
        starts.resize(count);
        EXPECT_EQ(starts, c.starts) << c.name;
        EXPECT_EQ(it.GetSampleNumber(), c.sampleAfter) << c.name;
        // The iterator reads as one moved there by single searches.
        auto stepped = sequence->IteratorAt(c.from);
        // Does not run when no move is expected; the iterator is then compared with a fresh one at
        // the same sample.
        while (stepped.GetSampleNumber() < c.sampleAfter) {
            stepped.FindNextEdge(kEither);
        }
        EXPECT_EQ(it.GetSampleNumber(), stepped.GetSampleNumber()) << c.name;
        EXPECT_EQ(it.GetState(), stepped.GetState()) << c.name;
        // Element length and byte position show that the iterator stands in the right element,
        // which the sample number and level alone would not prove.
        EXPECT_EQ(it.GetElementLength(), stepped.GetElementLength()) << c.name;
        EXPECT_EQ(it.GetBytePosition(), stepped.GetBytePosition()) << c.name;
        if (c.sampleAfter == c.from) {
            EXPECT_EQ(it.GetState(), before) << c.name;
        }
        // One more search from both makes a stale internal position show up even if the getters
        // agree.
        it.FindNextEdge(kEither);
        stepped.FindNextEdge(kEither);
        EXPECT_EQ(it.GetSampleNumber(), stepped.GetSampleNumber()) << c.name << ", a search after it";
    }
}

TEST(EdgeSearchTest, StepBackCrossesElements) {
    // Runs: 3 Low, 2 High; packed L H L H L H L; run 70 High.
    const auto encoding = EncodingBuilder(Low).Run(3).Run(2).Packed(0b0101010).Run(70).Get();
    // Samples 0 to 2 and 3 to 4 are the short runs, 5 to 11 the packed element and 12 to 81 the
    // long run.
    const auto sequence = Create(encoding);
    const auto& levels = encoding.levels;

    auto it = sequence->IteratorAt(0);
    EXPECT_FALSE(--it);
    EXPECT_EQ(it.GetSampleNumber(), 0u);

    // From the first sample of an element to the last sample of the one before.
    it = sequence->IteratorAt(3);
    EXPECT_TRUE(--it);
    EXPECT_EQ(it.GetSampleNumber(), 2u);
    // Length 3 belongs to the first run; the run just left has 2 samples, so a step that kept the
    // old element would be noticed.
    EXPECT_EQ(it.GetElementLength(), 3u);

    // From the end, every sample back to 0.
    it = sequence->IteratorAt(levels.size() - 1);
    ++it;
    ASSERT_TRUE(it.AtEnd());
    // Counts down from the last sample to 0, so the walk crosses each kind of element border from
    // behind. ASSERT stops it at the first wrong step.
    for (uint64_t n = levels.size(); n-- > 0;) {
        ASSERT_TRUE(--it);
        ASSERT_EQ(it.GetSampleNumber(), n);
        ASSERT_EQ(it.GetState(), levels[n]) << "sample " << n;
    }
    EXPECT_FALSE(--it);
}

TEST(EdgeSearchTest, PreviousElementGoesToTheLastSampleBeforeOrToZero) {
    const auto encoding = EncodingBuilder(High).Run(4).Packed(0b1100110).Run(9).Get();
    // The run of 4 covers samples 0 to 3, the packed element 4 to 10 and the last run 11 to 19; 20
    // is the end.
    const auto sequence = Create(encoding);
    struct Case {
        uint64_t from;
        uint64_t expected;
    };
    // Where in the element the start lies does not matter: 4 and 10 both go to 3. The first
    // element has nothing before it, so 0 and 3 go to 0, and the end goes to the last sample.
    const std::vector<Case> cases = {{0, 0}, {3, 0}, {4, 3}, {10, 3}, {11, 10}, {19, 10}, {20, 19}};
    for (const auto& c : cases) {
        // A start equal to the sample count is reached by stepping off the last sample instead of
        // asking for it directly.
        auto it = c.from < encoding.levels.size() ? sequence->IteratorAt(c.from) : [&] {
            auto end = sequence->IteratorAt(c.from - 1);
            ++end;
            return end;
        }();
        it.PreviousElement();
        EXPECT_EQ(it.GetSampleNumber(), c.expected) << "from " << c.from;
    }
}

TEST(EdgeSearchTest, BackwardSearchReachesSampleZeroInsideAPackedFirstElement) {
    // Packed samples L L H L L L L first: HighToLow has nothing before sample 2's stretch but samples 0 and 1.
    const auto encoding = EncodingBuilder(Low).Packed(0b0010000).Run(5).Get();
    // The packed element holds samples 0 to 6 and the High run 7 to 11, so starts at 9 have to
    // cross from the run into the packed bits.
    const auto sequence = Create(encoding);
    struct Case {
        uint64_t from;
        uint32_t kind;
        bool found;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {6, kHighToLow, true, 1},                             // back past 3..6, then to the Low stretch ending at 1
        {1, kHighToLow, false, 0},                            // the current stretch reaches sample 0
        {6, kLowToHigh, true, 2},  {2, kLowToHigh, false, 0}, // leaves High at 1, no High before: ends at 0
        {1, kLowToHigh, false, 0}, {1, kEither, false, 0},
        {3, kEither, true, 2},     {9, kLowToHigh, true, 2}, // leaves the High run after the packed element first
        {9, kEither, true, 6},
    };
    for (const auto& c : cases) {
        auto it = sequence->IteratorAt(c.from);
        EXPECT_EQ(it.FindPreviousEdge(c.kind), c.found) << "from " << c.from << " kind " << c.kind;
        EXPECT_EQ(it.GetSampleNumber(), c.expected) << "from " << c.from << " kind " << c.kind;
    }
}

// Random encodings with packed elements, short and long runs; every search from many places is checked against the
// definitions on the plain levels, on stack and heap iterators alike.
TEST(EdgeSearchTest, SearchesMatchThePlainLevels) {
    std::mt19937_64 random(17);
    for (int round = 0; round < 60; ++round) {
        // Up to 89 percent packed elements, which leaves room for short runs below the helper's
        // threshold of 90 and so keeps all three element types possible.
        const auto encoding = RandomEncoding(random, 1 + random() % 6000, static_cast<int>(random() % 90));
        const auto sequence = Create(encoding);
        const auto& levels = encoding.levels;
        const uint64_t count = levels.size();
        for (int probe = 0; probe < 150; ++probe) {
            // The range includes `count` itself, so searches from the end position are tried too.
            const uint64_t from = random() % (count + 1);
            const auto kind = static_cast<uint32_t>(random() % 3);
            auto start = from < count ? sequence->HeapIteratorAt(from) : [&] {
                auto end = sequence->HeapIteratorAt(count - 1);
                ++end;
                return end;
            }();

            // Both directions start from copies of `start`. A copy must not share its position
            // with the original, or the backward search would begin where this one stopped.
            auto forward = start;
            forward.FindNextEdge(kind);
            const uint64_t expectedNext = from == count ? count : NaiveNextEdge(levels, from, kind);
            ASSERT_EQ(forward.GetSampleNumber(), expectedNext)
                << "round " << round << " from " << from << " kind " << kind;
            ASSERT_EQ(forward.AtEnd(), expectedNext == count);
            // At the end there is no level to compare, and levels[expectedNext] would be out of
            // bounds.
            if (!forward.AtEnd()) {
                ASSERT_EQ(forward.GetState(), levels[expectedNext]);
            }

            auto backward = start;
            const auto expectedPrevious = from == 0 ? std::nullopt : NaivePreviousEdge(levels, from, kind);
            ASSERT_EQ(backward.FindPreviousEdge(kind), expectedPrevious.has_value())
                << "round " << round << " from " << from << " kind " << kind;
            ASSERT_EQ(backward.GetSampleNumber(), expectedPrevious.value_or(0))
                << "round " << round << " from " << from << " kind " << kind;
            // Also holds after a miss: the iterator must then read the level of sample 0, not that
            // of its last stretch.
            ASSERT_EQ(backward.GetState(), levels[backward.GetSampleNumber()]);

            // A whole walk of forward searches visits exactly the naive edges.
            if (probe == 0) {
                // Done once per round, as it goes through the whole sequence. One iterator is
                // reused for all steps, so an error in the state left by one search shows in the
                // next, which the single probes cannot reveal.
                auto walk = sequence->IteratorAt(0);
                uint64_t at = 0;
                while (!walk.AtEnd()) {
                    walk.FindNextEdge(kind);
                    at = NaiveNextEdge(levels, at, kind);
                    ASSERT_EQ(walk.GetSampleNumber(), at);
                }
            }
        }
    }
}

} // namespace
