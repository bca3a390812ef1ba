/*
 * Checks the digital sample encoding against literal bytes for small cases and against slow,
 * simple models for random ones. An element is either one byte with bit 7 set, carrying seven
 * samples, or a run header whose value plus one is the number of equal samples. EncodeBitByBit
 * predicts what the encoder writes, ExpectedIndex predicts the seek entries, and the plain levels
 * of a random encoding predict lookups and iterator walks. ReadStored and WriteStored take
 * sequences through memory streams for the stored form tests. Generators have constant seeds, so a
 * reported round number leads back to the same input.
 */
#include "sample_data/SampleSequence.h"
#include "sample_data/SampleSequenceIterator.h"
#include "sample_data/SampleSequenceIteratorPtr.h"

#include "DigitalTestSupport.h"
#include "tervan_base/TervanException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace DigitalTest;
using Tervan::TervanException;
using Tervan::Digital::AppendRunLength;
using Tervan::Digital::ByteArray;
using Tervan::Digital::SampleSequence;
using Tervan::Digital::SampleSequencePtr;
using Tervan::Digital::SeekEntry;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
// The one int64_t value without a positive counterpart. The ratio tests expect it to be refused as
// numerator and as denominator.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// Returns null for an empty input, because SampleSequence::Encode does. Most callers dereference
// the result unchecked, so they must pass at least one byte.
SampleSequencePtr Encode(const std::vector<uint8_t>& input, int64_t numerator = 1, int64_t denominator = 1) {
    return SampleSequence::Encode(input.data(), input.data() + input.size(), numerator, denominator);
}

SampleSequencePtr Create(const std::vector<uint8_t>& bytes, BitState firstLevel) {
    return SampleSequence::Create(MakeByteArray(bytes), firstLevel, 1, 1);
}

std::vector<uint8_t> BytesOf(const SampleSequence& sequence) {
    const auto& bytes = sequence.GetBytes();
    return std::vector<uint8_t>(bytes.Data(), bytes.Data() + bytes.Size());
}

// Every sample, read by walking one iterator from sample 0.
std::vector<BitState> WalkAll(const SampleSequence& sequence) {
    std::vector<BitState> levels;
    // IteratorAt(0) throws on an empty sequence, so the walk cannot start without this test.
    if (sequence.GetSampleCount() == 0) {
        return levels;
    }
    for (auto it = sequence.IteratorAt(0); !it.AtEnd(); ++it) {
        levels.push_back(it.GetState());
    }
    return levels;
}

// The encoder as a plain accumulator fed one sample at a time: the behaviour every faster path must reproduce.
struct ReferenceEncoding {
    std::vector<uint8_t> bytes;
    std::vector<SeekEntry> index;
    // Samples already written to bytes. While encoding, the pending run is not included, which
    // makes this the number of that run's first sample.
    uint64_t samples = 0;
};

// Collects equal samples in a pending run and writes it when the level changes. The pending count
// is zero only before the first sample, so the entry at the start is added once, and not at all
// for an empty input.
ReferenceEncoding EncodeBitByBit(const std::vector<uint8_t>& input) {
    ReferenceEncoding result;
    uint64_t pendingCount = 0;
    BitState pendingLevel = Low;
    uint64_t lastSeekPosition = 0;
    auto flush = [&] {
        // The test comes before the append, so the entry describes the run about to be written:
        // its first sample, the byte where its header will start, and its level. After 100
        // one-byte runs that is sample 100 at byte 100.
        if (result.bytes.size() - lastSeekPosition >= 100) {
            result.index.push_back({result.samples, result.bytes.size(), pendingLevel});
            lastSeekPosition = result.bytes.size();
        }
        AppendRunLength(result.bytes, pendingCount);
        result.samples += pendingCount;
    };
    for (BitState level : UnpackBits(input)) {
        if (pendingCount == 0) {
            pendingLevel = level;
            result.index.push_back({0, 0, level});
        }
        if (level == pendingLevel) {
            ++pendingCount;
        } else {
            flush();
            pendingCount = 1;
            pendingLevel = level;
        }
    }
    // No level change follows the last run, so it has to be written here.
    if (pendingCount > 0) {
        flush();
    }
    return result;
}

// Offers the stored bytes as a single chunk. Refusals and stream errors pass through to the
// caller, and the damaged form tests rely on that.
SampleSequencePtr ReadStored(const std::vector<uint8_t>& stored) {
    MemoryStreams streams;
    streams.AddChunk(stored);
    auto reader = streams.MakeReader();
    SampleSequencePtr sequence;
    reader >> sequence;
    return sequence;
}

std::vector<uint8_t> WriteStored(const SampleSequence& sequence) {
    MemoryStreams streams;
    {
        // The writer's scope closes before Bytes is read, so output it delivers on destruction is
        // included.
        auto writer = streams.MakeWriter();
        writer << sequence;
    }
    return streams.Bytes();
}

// --- Run headers ----------------------------------------------------------------------------------------------------

TEST(RunLengthTest, RunHeadersUseTheShortestForm) {
    struct Case {
        uint64_t length;
        std::vector<uint8_t> bytes;
    };
    // A run stores length - 1. Up to 63 it fits in the first byte; beyond that, bit 6 is set and
    // seven-bit groups follow, highest first, with bit 7 on all but the last. For 8193 the value
    // 8192 is 0 * 16384 + 64 * 128 + 0, giving 0x40, 0xC0, 0x00. A length of 0 writes nothing.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {0x00}},
        {64, {0x3F}},
        {65, {0x40, 0x40}},
        {66, {0x40, 0x41}},
        {8192, {0x7F, 0x7F}},
        {8193, {0x40, 0xC0, 0x00}},
        {1048576, {0x7F, 0xFF, 0x7F}},
        {1048577, {0x40, 0xC0, 0x80, 0x00}},
        {uint64_t{1} << 63, {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {kMax64, {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}},
    };
    for (const auto& c : cases) {
        // The leading byte shows that AppendRunLength adds to what is there. If it replaced the
        // contents, the erase below would remove a byte of the header and the comparison would
        // fail.
        std::vector<uint8_t> bytes = {0xAA};
        AppendRunLength(bytes, c.length);
        bytes.erase(bytes.begin());
        EXPECT_EQ(bytes, c.bytes) << "run of " << c.length;
        if (c.length > 0) {
            EXPECT_EQ(Create(bytes, High)->GetSampleCount(), c.length) << "run of " << c.length;
        }
    }
}

TEST(RunLengthTest, EveryLengthDecodesToItself) {
    std::mt19937_64 random(7);
    std::vector<uint64_t> lengths = {2, 63, 127, 128, 129, 16383, 16384, 16385, kMax64 - 1};
    // Headers grow by a byte just after 2^6, 2^13, 2^20 and so on, so 2^shift and 2^shift + 1
    // cover both sides of each border. The third length is random, between 1 and 2^shift.
    for (int shift = 6; shift < 64; ++shift) {
        lengths.push_back(uint64_t{1} << shift);
        lengths.push_back((uint64_t{1} << shift) + 1);
        lengths.push_back(1 + (random() >> (64 - shift)));
    }
    for (uint64_t length : lengths) {
        std::vector<uint8_t> bytes;
        AppendRunLength(bytes, length);
        const auto sequence = Create(bytes, Low);
        EXPECT_EQ(sequence->GetSampleCount(), length);
        auto it = sequence->IteratorAt(0);
        // The whole length must come back as one element, and one NextElement must therefore reach
        // the end.
        EXPECT_EQ(it.GetElementLength(), length);
        it.NextElement();
        EXPECT_TRUE(it.AtEnd());
        EXPECT_EQ(it.GetSampleNumber(), length);
    }
}

// --- Encoder --------------------------------------------------------------------------------------------------------

TEST(EncoderTest, EncodesInputBitsIntoMaximalRuns) {
    struct Case {
        std::string name;
        std::vector<uint8_t> input;
        std::vector<uint8_t> bytes;
        std::vector<SeekEntry> index;
        uint64_t samples;
    };
    // Input bits are taken lowest first, and runs continue across bytes. 0x0F, 0xF0 is 4 High,
    // then 4 + 4 Low, then 4 High, which gives the run bytes 0x03, 0x07, 0x03.
    const std::vector<Case> cases = {
        {"one low byte", {0x00}, {0x07}, {{0, 0, Low}}, 8},
        {"two high bytes", {0xFF, 0xFF}, {0x0F}, {{0, 0, High}}, 16},
        {"one high then seven low", {0x01}, {0x00, 0x06}, {{0, 0, High}}, 8},
        {"1024 low bytes", std::vector<uint8_t>(1024, 0x00), {0x7F, 0x7F}, {{0, 0, Low}}, 8192},
        {"64 low, 1 high, 7 low", {0, 0, 0, 0, 0, 0, 0, 0, 0x01}, {0x3F, 0x00, 0x06}, {{0, 0, Low}}, 72},
        {"high then low single change", {0x0F, 0xF0}, {0x03, 0x07, 0x03}, {{0, 0, High}}, 16},
    };
    for (const auto& c : cases) {
        const auto sequence = Encode(c.input);
        ASSERT_TRUE(sequence) << c.name;
        EXPECT_EQ(BytesOf(*sequence), c.bytes) << c.name;
        EXPECT_EQ(sequence->GetSeekIndex(), c.index) << c.name;
        EXPECT_EQ(sequence->GetSampleCount(), c.samples) << c.name;
    }
}

TEST(EncoderTest, AlternatingSamplesGetASeekEntryEvery100Bytes) {
    const auto sequence = Encode(std::vector<uint8_t>(40, 0x55));
    EXPECT_EQ(BytesOf(*sequence), std::vector<uint8_t>(320, 0x00));
    // 0x55 alternates from High, so each of the 320 samples is a run of one byte and sample
    // numbers equal byte positions. Even samples are High, which makes all four entries High; the
    // next entry would be at 400, past the end.
    const std::vector<SeekEntry> expected = {{0, 0, High}, {100, 100, High}, {200, 200, High}, {300, 300, High}};
    EXPECT_EQ(sequence->GetSeekIndex(), expected);
}

TEST(EncoderTest, EmptyInputGivesNoSequenceOrAnEmptyOne) {
    const std::vector<uint8_t> none;
    // Both pointers are equal and may be null. Encode answers with no sequence, while
    // EncodeOrEmpty gives one that keeps its ratio and has no seek entry, unlike Create over no
    // bytes, which has one.
    EXPECT_FALSE(SampleSequence::Encode(none.data(), none.data(), 1, 1));
    const auto empty = SampleSequence::EncodeOrEmpty(none.data(), none.data(), 3, 2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetBytes().Size(), 0u);
    EXPECT_TRUE(empty->GetSeekIndex().empty());
    EXPECT_EQ(empty->GetSampleCount(), 0u);
    EXPECT_EQ(empty->GetRatio(), std::make_pair(int64_t{3}, int64_t{2}));
    EXPECT_THAT([&] { empty->GetBitState(0); }, ThrowsMessage<TervanException>("Sample index out of range"));
}

// Inputs built to hit every path: constant words and 32-byte stretches, single changes inside bytes, random bytes,
// changes at word edges and tails of every length.
std::vector<uint8_t> RandomInput(std::mt19937_64& random) {
    // The size is 1 to 700, never 0, so the encoder returns a sequence that the caller can
    // dereference.
    const size_t size = 1 + random() % 700;
    std::vector<uint8_t> input(size);
    switch (random() % 4) {
        case 0:
            for (auto& byte : input) {
                byte = static_cast<uint8_t>(random());
            }
            break;
        case 1: {
            // The first sixteen bytes hold at most one level change each. 0x55 changes at each bit
            // and 0x81 twice, so both simple and busy bytes meet at byte borders.
            static const uint8_t kCommon[] = {0x00, 0xFF, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F,
                                              0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0x55, 0x81};
            for (auto& byte : input) {
                byte = kCommon[random() % std::size(kCommon)];
            }
            break;
        }
        // Two of the four draws land here, so half of the inputs have this shape.
        default: {
            // Long stretches with rare level changes.
            const uint64_t changeOneIn = 1 + random() % 2000;
            int level = static_cast<int>(random() & 1);
            for (auto& byte : input) {
                byte = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    // The level carries over from byte to byte, so runs can span many bytes. A
                    // changeOneIn of 1 flips at each bit and produces alternating samples instead.
                    if (random() % changeOneIn == 0) {
                        level ^= 1;
                    }
                    byte |= static_cast<uint8_t>(level << bit);
                }
            }
            break;
        }
    }
    return input;
}

TEST(EncoderTest, MatchesTheBitByBitEncoderOnRandomInput) {
    std::mt19937_64 random(2024);
    for (int round = 0; round < 600; ++round) {
        auto input = RandomInput(random);
        const auto expected = EncodeBitByBit(input);
        const auto sequence = Encode(input);
        ASSERT_EQ(BytesOf(*sequence), expected.bytes) << "round " << round;
        ASSERT_EQ(sequence->GetSeekIndex(), expected.index) << "round " << round;
        ASSERT_EQ(sequence->GetSampleCount(), expected.samples) << "round " << round;
        // Compares decoded levels directly with the input bits, so this check does not depend on
        // the reference encoder.
        ASSERT_EQ(WalkAll(*sequence), UnpackBits(input)) << "round " << round;
    }
}

TEST(EncoderTest, LongConstantInputMakesOneLongRun) {
    std::vector<uint8_t> input(100000, 0xFF);
    // The seven low bits of 0x7F extend the run to 800000 + 7 samples, and its top bit is the
    // single Low at the end.
    input.push_back(0x7F);
    const auto sequence = Encode(input);
    std::vector<uint8_t> expected;
    AppendRunLength(expected, 800007);
    AppendRunLength(expected, 1);
    EXPECT_EQ(BytesOf(*sequence), expected);
    EXPECT_EQ(sequence->GetSampleCount(), 800008u);
    EXPECT_EQ(sequence->GetBitState(800006), High);
    EXPECT_EQ(sequence->GetBitState(800007), Low);
}

TEST(EncoderTest, RefusesRatiosThatCannotBeStored) {
    const std::vector<uint8_t> input = {0x01};
    EXPECT_THAT([&] { Encode(input, 1, 0); },
                ThrowsMessage<TervanException>("Cannot have a ratio with a denominator of zero"));
    EXPECT_THAT([&] { Encode(input, kMin64, 1); }, ThrowsMessage<TervanException>("Invalid data sequence or position"));
    EXPECT_THAT([&] { Encode(input, 1, kMin64); }, ThrowsMessage<TervanException>("Invalid data sequence or position"));
    // Encoding keeps the ratio as given, without reducing it or moving the sign. That happens when
    // a stored form is read, as NormalisesTheRatio shows.
    EXPECT_EQ(Encode(input, 6, -4)->GetRatio(), std::make_pair(int64_t{6}, int64_t{-4}));
}

// --- Create ---------------------------------------------------------------------------------------------------------

TEST(CreateTest, WalksPackedElementsAndRuns) {
    // 0x85 is a packed element: bits 6 down to 0 are 0000101, read in that order as Low Low Low
    // Low High Low High. 0x02 is a run of three at the level opposite to the last packed sample,
    // so Low. That makes 7 + 3 = 10 samples.
    const auto sequence = Create({0x85, 0x02}, Low);
    EXPECT_EQ(sequence->GetSampleCount(), 10u);
    EXPECT_THAT(WalkAll(*sequence), ElementsAreArray({Low, Low, Low, Low, High, Low, High, Low, Low, Low}));
    EXPECT_EQ(sequence->GetSeekIndex(), (std::vector<SeekEntry>{{0, 0, Low}}));
}

TEST(CreateTest, EmptyBytesGiveOneSeekEntryAndNoSamples) {
    const auto sequence = Create({}, High);
    EXPECT_EQ(sequence->GetSampleCount(), 0u);
    EXPECT_EQ(sequence->GetSeekIndex(), (std::vector<SeekEntry>{{0, 0, High}}));
    EXPECT_THAT([&] { sequence->IteratorAt(0); }, ThrowsMessage<TervanException>("Sample index out of range"));
}

TEST(CreateTest, RefusesBytesNoIteratorCouldWalk) {
    auto run = [](uint64_t n) {
        std::vector<uint8_t> bytes;
        AppendRunLength(bytes, n);
        return bytes;
    };
    auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Nine continuation bytes are the most a header may have, so ten are refused although their
    // value here is 0. With 0x42 the value reaches 2 * 2^63 and overflows; with 0x41 and a final
    // 0x7F it is 2^64 - 1, whose length wraps to 0. The last two cases have valid runs whose sum
    // does not fit in 64 bits.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"first header cut short", {0x40}},
        {"first header cut short after continuations", {0x40, 0x80, 0x81}},
        {"ten continuation bytes", {0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {"ten continuation bytes after a run",
         {0x05, 0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {"run length beyond 64 bits", {0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"run of no samples (value 2^64 - 1)", {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"sample total beyond 64 bits", concat(run(uint64_t{1} << 63), run(uint64_t{1} << 63))},
        {"sample total beyond 64 bits by one", concat(run(kMax64), {0x00})},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_THAT([&] { Create(bytes, Low); }, ThrowsMessage<TervanException>("Invalid data sequence or position"))
            << name;
    }
}

TEST(CreateTest, AcceptsTheLargestTotal) {
    std::vector<uint8_t> bytes;
    AppendRunLength(bytes, kMax64 - 7);
    // Brings the total to exactly 2^64 - 1. The bits of 0x86 read 0000110, so the last sample is
    // Low and the one before it High, while sample kMax64 - 8 is still the end of the long run.
    bytes.push_back(0x86);
    const auto sequence = Create(bytes, High);
    EXPECT_EQ(sequence->GetSampleCount(), kMax64);
    EXPECT_EQ(sequence->GetBitState(kMax64 - 1), Low);
    EXPECT_EQ(sequence->GetBitState(kMax64 - 2), High);
    EXPECT_EQ(sequence->GetBitState(kMax64 - 8), High);
}

TEST(CreateTest, ALongRunHeaderCutShortAtTheEndEndsTheSequence) {
    // Three Low and one High, then a header whose last byte 0xC0 still announces another. Such a
    // tail counts for no samples and is accepted here because whole elements precede it; as the
    // first header it is refused.
    const auto sequence = Create({0x02, 0x00, 0x7F, 0xC0}, Low);
    EXPECT_EQ(sequence->GetSampleCount(), 4u);
    EXPECT_THAT(WalkAll(*sequence), ElementsAreArray({Low, Low, Low, High}));
    auto it = sequence->IteratorAt(3);
    it.NextElement();
    EXPECT_TRUE(it.AtEnd());
    // At the end the byte position is the full size of 4, not byte 2 where the incomplete header
    // starts, and the element length is 0.
    EXPECT_EQ(it.GetBytePosition(), 4u);
    EXPECT_EQ(it.GetSampleNumber(), 4u);
    EXPECT_EQ(it.GetElementLength(), 0u);
}

TEST(CreateTest, KeepsTheRatioAsGiven) {
    const auto sequence = SampleSequence::Create(MakeByteArray({0x00}), Low, 6, -4);
    EXPECT_EQ(sequence->GetRatio(), std::make_pair(int64_t{6}, int64_t{-4}));
    EXPECT_THAT([&] { SampleSequence::Create(MakeByteArray({0x00}), Low, 1, 0); },
                ThrowsMessage<TervanException>("Cannot have a ratio with a denominator of zero"));
    EXPECT_THAT([&] { SampleSequence::Create(MakeByteArray({0x00}), Low, kMin64, 3); },
                ThrowsMessage<TervanException>("Invalid data sequence or position"));
}

// --- Seek index and lookup ------------------------------------------------------------------------------------------

// The seek index a sequence must have, derived from its element headers alone.
std::vector<SeekEntry> ExpectedIndex(const Encoding& encoding) {
    // Create always gives an entry for the start, holding the first level, even when there are no
    // bytes.
    std::vector<SeekEntry> index = {{0, 0, encoding.firstLevel}};
    uint64_t position = 0;
    uint64_t sample = 0;
    uint64_t last = 0;
    while (position < encoding.bytes.size()) {
        const uint8_t header = encoding.bytes[position];
        uint64_t length;
        uint64_t bytes = 1;
        if (header & 0x80) {
            length = 7;
        } else if (!(header & 0x40)) {
            length = (header & 0x3F) + 1u;
        } else {
            uint64_t value = header & 0x3F;
            while (true) {
                // Reads on without a bounds check, so the encoding must end with a whole header.
                const uint8_t c = encoding.bytes[position + bytes++];
                value = value * 128 + (c & 0x7F);
                if (!(c & 0x80)) {
                    break;
                }
            }
            length = value + 1;
        }
        // Tested before the current element is added, so the entry names this header and its first
        // sample. The next distance counts from the entry itself: if headers start at 99 and 101,
        // the entry goes to 101 and the next is due from 201 on.
        if (position - last >= 100) {
            index.push_back({sample, position, encoding.levels[sample]});
            last = position;
        }
        sample += length;
        position += bytes;
    }
    return index;
}

TEST(SeekIndexTest, EntriesSitAtTheFirstHeaderAtLeast100BytesOn) {
    std::mt19937_64 random(11);
    for (int round = 0; round < 100; ++round) {
        const auto encoding = RandomEncoding(random, 2000 + random() % 40000, static_cast<int>(random() % 60));
        const auto sequence = Create(encoding.bytes, encoding.firstLevel);
        const auto& index = sequence->GetSeekIndex();
        ASSERT_EQ(index, ExpectedIndex(encoding)) << "round " << round;
        for (size_t i = 1; i < index.size(); ++i) {
            EXPECT_GE(index[i].mBytePosition - index[i - 1].mBytePosition, 100u);
            // The last header without an entry starts at most 99 bytes after the previous entry
            // and is at most 10 bytes long, so the gap cannot exceed 109.
            EXPECT_LT(index[i].mBytePosition - index[i - 1].mBytePosition, 110u);
        }
    }
}

TEST(LookupTest, EverySampleMatchesThePlainLevels) {
    std::mt19937_64 random(5);
    for (int round = 0; round < 40; ++round) {
        const auto encoding = RandomEncoding(random, 1 + random() % 20000, static_cast<int>(random() % 80));
        const auto sequence = Create(encoding.bytes, encoding.firstLevel);
        const auto& levels = encoding.levels;
        ASSERT_EQ(sequence->GetSampleCount(), levels.size());
        for (uint64_t n = 0; n < levels.size(); ++n) {
            ASSERT_EQ(sequence->GetBitState(n), levels[n]) << "round " << round << " sample " << n;
        }
        // Iterators from random places walk on to the end without a lookup.
        for (int start = 0; start < 20; ++start) {
            const uint64_t n = random() % levels.size();
            auto it = sequence->IteratorAt(n);
            for (uint64_t m = n; m < levels.size(); ++m, ++it) {
                ASSERT_FALSE(it.AtEnd());
                ASSERT_EQ(it.GetSampleNumber(), m);
                ASSERT_EQ(it.GetState(), levels[m]) << "round " << round << " from " << n << " at " << m;
            }
            EXPECT_TRUE(it.AtEnd());
            EXPECT_EQ(it.GetSampleNumber(), levels.size());
            // Stepping at the end must change nothing; the sample number may not run past the
            // count.
            ++it;
            EXPECT_TRUE(it.AtEnd());
            EXPECT_EQ(it.GetSampleNumber(), levels.size());
        }
    }
}

TEST(LookupTest, SampleCountIsOutOfRange) {
    const auto sequence = Encode({0x0F, 0xF0});
    EXPECT_EQ(sequence->GetBitState(15), High);
    EXPECT_THAT([&] { sequence->GetBitState(16); }, ThrowsMessage<TervanException>("Sample index out of range"));
    // The largest possible index checks that the range test holds without wrapping.
    EXPECT_THAT([&] { sequence->IteratorAt(kMax64); }, ThrowsMessage<TervanException>("Sample index out of range"));
}

// --- Iterator -------------------------------------------------------------------------------------------------------

TEST(IteratorTest, AdvanceToMovesOnlyForward) {
    // 4 High, then the packed samples L L L L H L H, then 65 Low.
    const auto sequence = Create({0x03, 0x85, 0x40, 0x40}, High);
    auto it = sequence->IteratorAt(2);
    // A target behind the current sample is ignored, without an error.
    it.AdvanceTo(1);
    EXPECT_EQ(it.GetSampleNumber(), 2u);
    // Samples 4 to 10 share the packed byte at position 1. Sample 9 is its sixth, Low, and sample
    // 10 its seventh, High, so the level changes while the byte position stays.
    it.AdvanceTo(9);
    EXPECT_EQ(it.GetSampleNumber(), 9u);
    EXPECT_EQ(it.GetState(), Low);
    EXPECT_EQ(it.GetBytePosition(), 1u);
    it.AdvanceTo(10);
    EXPECT_EQ(it.GetState(), High);
    EXPECT_EQ(it.GetBytePosition(), 1u);
    it.AdvanceTo(11);
    EXPECT_EQ(it.GetState(), Low);
    EXPECT_EQ(it.GetBytePosition(), 2u);
    EXPECT_EQ(it.GetElementLength(), 65u);
    // 4 + 7 + 65 = 76 is the sample count. AdvanceTo accepts it and stops at the end, whereas
    // IteratorAt refuses it.
    it.AdvanceTo(76);
    EXPECT_TRUE(it.AtEnd());
    EXPECT_EQ(it.GetSampleNumber(), 76u);
}

TEST(IteratorTest, SeekRefusesPositionsWithoutAWholeHeader) {
    const auto sequence = Create({0x00, 0x40, 0x40, 0x02, 0x40, 0x80}, Low); // the last header is cut short
    struct Case {
        uint64_t position;
        bool valid;
    };
    // Headers start at bytes 0, 1, 3 and 4. The one at 4 lacks its last byte, 6 is the size of the
    // array and 100 lies far beyond it.
    const std::vector<Case> cases = {{0, true}, {1, true}, {3, true}, {4, false}, {6, false}, {100, false}};
    for (const auto& c : cases) {
        SampleSequence::Iterator it = sequence->IteratorAt(0);
        if (c.valid) {
            // Seek takes the sample number from the caller: 7 is reported at each valid position,
            // although the headers there begin at samples 0, 1 and 66.
            it.Seek(*sequence, c.position, 7, High);
            EXPECT_EQ(it.GetBytePosition(), c.position);
            EXPECT_EQ(it.GetSampleNumber(), 7u);
        } else {
            EXPECT_THAT([&] { it.Seek(*sequence, c.position, 7, High); },
                        ThrowsMessage<TervanException>("Invalid data sequence or position"))
                << "position " << c.position;
            // A failed seek leaves the iterator as it was.
            EXPECT_EQ(it.GetBytePosition(), 0u);
            EXPECT_EQ(it.GetSampleNumber(), 0u);
        }
    }
}

TEST(IteratorTest, KeepsItsSequenceAliveAndReleasesTheBytesOnce) {
    int releases = 0;
    auto* bytes = new uint8_t[2]{0x00, 0x00};
    // The callback counts releases and frees the array, so a second release would be a double
    // delete as well as a wrong count. It captures locals by reference and must therefore run
    // before the test returns, which the final check confirms.
    auto sequence = SampleSequence::Create(ByteArray(bytes, 2,
                                                     [&](const uint8_t* data, uint64_t size) {
                                                         EXPECT_EQ(data, bytes);
                                                         EXPECT_EQ(size, 2u);
                                                         ++releases;
                                                         delete[] data;
                                                     }),
                                           High, 1, 1);
    auto it = sequence->IteratorAt(1);
    SampleSequence::IteratorPtr heap(it);
    auto copy = heap;
    // Drops the sequence, the plain iterator and the first heap iterator, leaving copy as the only
    // owner. The bytes must survive until copy is replaced too.
    sequence.reset();
    it = SampleSequence::Iterator();
    heap = SampleSequence::IteratorPtr();
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(copy.GetState(), Low);
    ++copy;
    EXPECT_TRUE(copy.AtEnd());
    copy = SampleSequence::IteratorPtr();
    EXPECT_EQ(releases, 1);
}

TEST(IteratorTest, HeapIteratorsCopyDeeply) {
    const auto sequence = Encode({0x0F, 0xF0});
    auto first = sequence->HeapIteratorAt(3);
    auto second = first;
    // Samples 3 and 4 lie on either side of a level change, so a position shared between the
    // copies would show in both the number and the level of first.
    ++second;
    EXPECT_EQ(first.GetSampleNumber(), 3u);
    EXPECT_EQ(second.GetSampleNumber(), 4u);
    EXPECT_EQ(first.GetState(), High);
    EXPECT_EQ(second.GetState(), Low);
    // An iterator pointer without an iterator behaves as one at the end, and assigning it to a
    // filled one empties that one.
    SampleSequence::IteratorPtr empty;
    EXPECT_TRUE(empty.AtEnd());
    second = empty;
    EXPECT_FALSE(second);
    EXPECT_TRUE(second.AtEnd());
}

TEST(SampleSequenceTest, MemoryCountsBytesAndSeekEntries) {
    const auto sequence = Encode(std::vector<uint8_t>(40, 0x55));
    // The 320 one-byte runs and four seek entries of 24 bytes come on top of a fixed 72, for a
    // total of 488.
    EXPECT_EQ(sequence->GetMemoryBytes(), 72u + 320u + 24u * 4u);
}

// --- Stored form ----------------------------------------------------------------------------------------------------

TEST(StoredFormTest, WritesCountsBytesEntriesAndRatio) {
    const auto sequence = SampleSequence::Create(MakeByteArray({0x02, 0x85}), High, -6, 4);
    // Fixes the order of the stored fields: the bytes, the number of entries, the entries, the
    // sample count (3 + 7 = 10), then numerator and denominator. The ratio is written as given, so
    // -6 / 4 is not reduced here.
    const auto expected = StoredForm()
                              .Bytes({0x02, 0x85})
                              .U64(1)
                              .Entry(0, 0, 1)
                              .U64(10)
                              .U64(static_cast<uint64_t>(int64_t{-6}))
                              .U64(4)
                              .Get();
    EXPECT_EQ(WriteStored(*sequence), expected);
}

TEST(StoredFormTest, RoundTripsRandomSequences) {
    std::mt19937_64 random(3);
    for (int round = 0; round < 30; ++round) {
        const auto encoding = RandomEncoding(random, 1 + random() % 30000, static_cast<int>(random() % 50));
        // With denominator 1 and a positive numerator the ratio is already in lowest terms.
        // Reading normalises ratios, so a reducible one would not compare equal below.
        const auto original =
            SampleSequence::Create(MakeByteArray(encoding.bytes), encoding.firstLevel, 1000000 + round, 1);
        const auto copy = ReadStored(WriteStored(*original));
        ASSERT_TRUE(copy);
        EXPECT_EQ(BytesOf(*copy), encoding.bytes);
        EXPECT_EQ(copy->GetSeekIndex(), original->GetSeekIndex());
        EXPECT_EQ(copy->GetSampleCount(), original->GetSampleCount());
        EXPECT_EQ(copy->GetRatio(), original->GetRatio());
        EXPECT_EQ(WalkAll(*copy), encoding.levels);
    }
}

TEST(StoredFormTest, RoundTripsAcrossStreamChunks) {
    // More than one 1 MiB chunk of encoded bytes.
    std::vector<uint8_t> input(300000);
    std::mt19937_64 random(9);
    for (auto& byte : input) {
        byte = static_cast<uint8_t>(random());
    }
    const auto original = Encode(input);
    // Makes sure the input is large enough to test anything: 2.4 million random samples change
    // level about every second one, giving roughly 1.2 million runs.
    ASSERT_GT(original->GetBytes().Size(), 1u << 20);
    MemoryStreams streams;
    {
        auto writer = streams.MakeWriter();
        // With two sequences in a row, the first read must stop exactly at the end of its form or
        // the second one fails.
        writer << *original << *original;
    }
    auto reader = streams.MakeReader();
    SampleSequencePtr first;
    SampleSequencePtr second;
    reader >> first >> second;
    for (const auto& copy : {first, second}) {
        EXPECT_EQ(BytesOf(*copy), BytesOf(*original));
        EXPECT_EQ(copy->GetSeekIndex(), original->GetSeekIndex());
        EXPECT_EQ(copy->GetSampleCount(), input.size() * 8);
    }
}

TEST(StoredFormTest, NormalisesTheRatio) {
    struct Case {
        int64_t numerator, denominator, expectedNumerator, expectedDenominator;
    };
    // Reading divides out the common factor, moves the sign to the numerator and turns zero into
    // 0/1. The long fraction is an odd number over 2^55 and so already reduced. Dividing the
    // largest int64_t by -1 must still fit after the sign moves.
    const std::vector<Case> cases = {
        {6, -4, -3, 2},
        {0, 5, 0, 1},
        {0, -5, 0, 1},
        {-6, -4, 3, 2},
        {-6, 4, -3, 2},
        {100000000, 1, 100000000, 1},
        {3602879701896397, 36028797018963968, 3602879701896397, 36028797018963968},
        {std::numeric_limits<int64_t>::max(), -1, -std::numeric_limits<int64_t>::max(), 1},
    };
    for (const auto& c : cases) {
        const auto stored = StoredForm()
                                .Bytes({0x00})
                                .U64(1)
                                .Entry(0, 0, 0)
                                .U64(1)
                                .U64(static_cast<uint64_t>(c.numerator))
                                .U64(static_cast<uint64_t>(c.denominator))
                                .Get();
        EXPECT_EQ(ReadStored(stored)->GetRatio(), std::make_pair(c.expectedNumerator, c.expectedDenominator))
            << c.numerator << "/" << c.denominator;
    }
}

TEST(StoredFormTest, RefusesDamagedForms) {
    // 150 runs of one sample, starting High. Sample 100 is even and so High again, which makes the
    // entry at byte 100 with level 1 the only correct second one.
    auto form = [] {
        return StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(2).Entry(0, 0, 1).Entry(100, 100, 1);
    };
    auto finish = [](StoredForm f, uint64_t samples = 150, uint64_t numerator = 1, uint64_t denominator = 1) {
        return f.U64(samples).U64(numerator).U64(denominator).Get();
    };
    // The undamaged form reads.
    ASSERT_EQ(ReadStored(finish(form()))->GetSampleCount(), 150u);

    const std::string invalid = "Invalid data sequence or position";
    struct Case {
        std::string name;
        std::vector<uint8_t> stored;
        std::string message;
    };
    // Most cases change one thing in the valid form. The entry at 101 with level 0 describes a
    // real header correctly, yet is refused because the index must have its entry at 100. 150
    // bytes allow two entries, so a count of 3 is refused, and a count of 1 with only eight bytes
    // left in the stream is a refusal too, not a stream error.
    const std::vector<Case> cases = {
        {"denominator 0", finish(form(), 150, 1, 0), "Cannot have a ratio with a denominator of zero"},
        {"numerator INT64_MIN", finish(form(), 150, static_cast<uint64_t>(kMin64), 1), invalid},
        {"denominator INT64_MIN", finish(form(), 150, 1, static_cast<uint64_t>(kMin64)), invalid},
        {"sample count too high", finish(form(), 151), invalid},
        {"sample count too low", finish(form(), 149), invalid},
        {"entry beyond the bytes",
         finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(2).Entry(0, 0, 1).Entry(100, 200, 1)), invalid},
        {"entry in the wrong place",
         finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(2).Entry(0, 0, 1).Entry(101, 101, 0)), invalid},
        {"entry with the wrong level",
         finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(2).Entry(0, 0, 1).Entry(100, 100, 0)), invalid},
        {"entry missing", finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(1).Entry(0, 0, 1)), invalid},
        {"level that is no level",
         finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(2).Entry(0, 0, 2).Entry(100, 100, 1)), invalid},
        {"first entry not at the start",
         finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(2).Entry(1, 0, 1).Entry(100, 100, 1)), invalid},
        {"bytes without entries", finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(0)), invalid},
        {"damaged bytes",
         StoredForm()
             .Bytes({0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})
             .U64(1)
             .Entry(0, 0, 0)
             .U64(1)
             .U64(1)
             .U64(1)
             .Get(),
         invalid},
        {"no bytes but samples", StoredForm().Bytes({}).U64(0).U64(5).U64(1).U64(1).Get(), invalid},
        {"no bytes but two entries",
         StoredForm().Bytes({}).U64(2).Entry(0, 0, 0).Entry(0, 0, 0).U64(0).U64(1).U64(1).Get(), invalid},
        {"more entries than the bytes allow", finish(StoredForm().Bytes(std::vector<uint8_t>(150, 0x00)).U64(3)),
         invalid},
        {"more entries than the stream holds", StoredForm().Bytes({}).U64(1).U64(0).Get(), invalid},
    };
    for (const auto& c : cases) {
        // The target already holds a sequence, so the pointer comparison below can show that a
        // refused read leaves it untouched.
        SampleSequencePtr kept = Encode({0x01});
        const auto* before = kept.get();
        MemoryStreams streams;
        streams.AddChunk(c.stored);
        auto reader = streams.MakeReader();
        EXPECT_THAT([&] { reader >> kept; }, ThrowsMessage<TervanException>(c.message)) << c.name;
        EXPECT_EQ(kept.get(), before) << c.name;
    }
}

TEST(StoredFormTest, ChecksCountsBeforeAllocating) {
    // Counts far beyond what the stream holds are refused without allocating for them.
    const auto hugeBytes = StoredForm().U64(uint64_t{1} << 60).U64(0).Get();
    // A byte count larger than the stream surfaces as a runtime_error, while an entry count that
    // is too large is refused with TervanException. The 5000 bytes below would allow 50 entries at
    // most.
    EXPECT_THROW(ReadStored(hugeBytes), std::runtime_error);
    const auto hugeEntries = StoredForm().Bytes(std::vector<uint8_t>(5000, 0x00)).U64(uint64_t{1} << 60).Get();
    EXPECT_THAT([&] { ReadStored(hugeEntries); }, ThrowsMessage<TervanException>("Invalid data sequence or position"));
    // A stream that ends early fails as the stream does.
    const auto cut = StoredForm().Bytes({0x00}).U64(1).Entry(0, 0, 0).U64(1).Get();
    EXPECT_THROW(ReadStored(cut), std::runtime_error);
}

TEST(StoredFormTest, EmptyFormsReadBack) {
    // The form of an empty encoding: no bytes, no entries.
    const std::vector<uint8_t> none;
    const auto empty = SampleSequence::EncodeOrEmpty(none.data(), none.data(), 0, 1);
    const auto emptyCopy = ReadStored(WriteStored(*empty));
    EXPECT_EQ(emptyCopy->GetSampleCount(), 0u);
    EXPECT_TRUE(emptyCopy->GetSeekIndex().empty());
    EXPECT_EQ(emptyCopy->GetBytes().Size(), 0u);
    // The form of Create over no bytes: one entry.
    const auto created = Create({}, High);
    // The two empty forms must stay distinct: this one keeps its entry with level High, while the
    // copy above has none.
    const auto createdCopy = ReadStored(WriteStored(*created));
    EXPECT_EQ(createdCopy->GetSeekIndex(), created->GetSeekIndex());
    EXPECT_EQ(createdCopy->GetSampleCount(), 0u);
}

} // namespace
